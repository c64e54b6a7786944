// Target lists to rows, without a test host: every form on the command line and in a --hosts
// list, mixed, with exclusions, shards and the network and broadcast rule, each case the rows
// it must give ("h N TEXT" for a host row, "r N ADDRESS" for a row of a block or range, N being
// the row's place in the whole list from 1), or the one message that refuses it.

#include "SweepOptions.h"
#include "SweepRows.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs argument lists through ParseArguments and TargetRows and compares the resulting rows, or
// the message of a refused list, with a table. Each case gets a fresh directory with a list file,
// whose path takes the place of "@LIST" in the arguments. TargetRows fills a Rows object and
// writes its message to a temporary stream; the test then reads both back as text. An empty
// refusal means that the list must be accepted without a message and that the rows must match
// exactly, in order. Otherwise the rows are not looked at and only the message counts.
struct RowsCase {
    const char* name;
    // Passed to ParseArguments as they stand, with no program name in front. Two IPv4 addresses
    // side by side are the ends of one range here, while in a list file they stay two hosts. Two
    // IPv6 addresses side by side stay two hosts here as well, as ipv6_exclusion_of_a_host shows.
    std::vector<std::string> args; // "@LIST" is the list file below
    std::string list; // written to a file when not empty
    std::vector<std::string> rows; // the rows, or empty with `refusal`
    // Compared with the start of the message, after the program name, so it may stop early but
    // cannot begin in the middle. "@LIST" in it stands for the real path.
    std::string refusal = {}; // a part of the message
};

// Keeps failure messages to the case name; the arguments and rows of a case would otherwise be
// dumped as raw bytes.
void PrintTo(const RowsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Longer than the 253 characters DNS allows for a name, to show that a list entry is neither cut
// nor refused for its length. It has to stay above the table, which copies it while being
// initialised: objects in one source file are initialised in the order they are defined.
const std::string kLongName(300, 'n');

// Places are counted after trimming and exclusion, and shards pick from those places, counting
// from zero. With --shard 1/3, gw is place 1, the /29 takes 2 to 7 and printer is 8, so places 2,
// 5 and 8 remain. Overlapping exclusions act as one: .2-.5 with .4/30 removes .2 to .7. The limit
// is on the sum: one IPv6 /104 holds exactly 16777216 addresses and two are refused. The zone case
// expects %1 to become %lo, as interface 1 is the loopback on Linux.
const RowsCase kRowsCases[] = {
    // The command line.
    { "one_address", { "127.0.0.1" }, "", { "h 1 127.0.0.1" } },
    { "names", { "gw", "printer.lan" }, "", { "h 1 gw", "h 2 printer.lan" } },
    { "block_without_network_and_broadcast", { "127.0.0.0/29" }, "",
        { "r 1 127.0.0.1", "r 2 127.0.0.2", "r 3 127.0.0.3", "r 4 127.0.0.4", "r 5 127.0.0.5",
            "r 6 127.0.0.6" } },
    { "block_with_all_addresses", { "--all-addresses", "127.0.0.0/30" }, "",
        { "r 1 127.0.0.0", "r 2 127.0.0.1", "r 3 127.0.0.2", "r 4 127.0.0.3" } },
    { "slash_30_is_the_smallest_trimmed", { "127.0.0.4/30" }, "",
        { "r 1 127.0.0.5", "r 2 127.0.0.6" } },
    { "slash_31_keeps_both", { "127.0.0.8/31" }, "", { "r 1 127.0.0.8", "r 2 127.0.0.9" } },
    { "slash_32_keeps_its_address", { "127.0.0.8/32" }, "", { "r 1 127.0.0.8" } },
    { "dash_range_swept_whole", { "127.0.0.0-127.0.0.3" }, "",
        { "r 1 127.0.0.0", "r 2 127.0.0.1", "r 3 127.0.0.2", "r 4 127.0.0.3" } },
    { "pair_of_addresses_is_a_range", { "127.0.0.255", "127.0.1.1" }, "",
        { "r 1 127.0.0.255", "r 2 127.0.1.0", "r 3 127.0.1.1" } },
    { "pair_then_single", { "127.0.0.1", "127.0.0.2", "127.0.0.9" }, "",
        { "r 1 127.0.0.1", "r 2 127.0.0.2", "h 3 127.0.0.9" } },
    { "address_name_address_is_no_pair", { "127.0.0.1", "gw", "127.0.0.2" }, "",
        { "h 1 127.0.0.1", "h 2 gw", "h 3 127.0.0.2" } },
    { "mixed_forms_take_places_in_order",
        { "gw", "127.0.0.0/30", "127.0.1.5-127.0.1.6", "127.0.2.1" }, "",
        { "h 1 gw", "r 2 127.0.0.1", "r 3 127.0.0.2", "r 4 127.0.1.5", "r 5 127.0.1.6",
            "h 6 127.0.2.1" } },
    { "the_same_target_twice_is_two_rows", { "gw", "gw" }, "", { "h 1 gw", "h 2 gw" } },
    // Exclusions: never probed and never listed, so they take no place.
    { "exclude_an_address", { "--exclude", "127.0.0.2", "127.0.0.0/29" }, "",
        { "r 1 127.0.0.1", "r 2 127.0.0.3", "r 3 127.0.0.4", "r 4 127.0.0.5", "r 5 127.0.0.6" } },
    { "exclude_blocks_and_ranges",
        { "--exclude", "127.0.0.0/30,127.0.0.6-127.0.0.9", "127.0.0.0/28" }, "",
        { "r 1 127.0.0.4", "r 2 127.0.0.5", "r 3 127.0.0.10", "r 4 127.0.0.11", "r 5 127.0.0.12",
            "r 6 127.0.0.13", "r 7 127.0.0.14" } },
    { "exclude_overlapping_spans",
        { "--exclude", "127.0.0.2-127.0.0.5 127.0.0.4/30", "127.0.0.0/28" }, "",
        { "r 1 127.0.0.1", "r 2 127.0.0.8", "r 3 127.0.0.9", "r 4 127.0.0.10", "r 5 127.0.0.11",
            "r 6 127.0.0.12", "r 7 127.0.0.13", "r 8 127.0.0.14" } },
    { "exclude_a_single_target", { "--exclude", "127.0.0.9", "127.0.0.9", "gw", "127.0.0.8/32" },
        "", { "h 1 gw", "r 2 127.0.0.8" } },
    { "exclude_file", { "--exclude-file", "@LIST", "127.0.0.0/29" },
        "# skip\n127.0.0.1\n127.0.0.4/31 # two\n",
        { "r 1 127.0.0.2", "r 2 127.0.0.3", "r 3 127.0.0.6" } },
    { "exclude_the_top_of_the_space",
        { "--exclude", "255.255.255.255", "255.255.255.254-255.255.255.255" }, "",
        { "r 1 255.255.255.254" } },
    // Shards keep each row's place in the whole list.
    { "shard_over_mixed_targets",
        { "--shard", "1/3", "gw", "127.0.0.0/29", "printer", "127.0.1.1" }, "",
        { "r 2 127.0.0.1", "r 5 127.0.0.4", "h 8 printer" } },
    { "shard_past_a_short_target", { "--shard", "2/3", "gw", "127.0.0.0/30" }, "",
        { "r 3 127.0.0.2" } },
    // Hosts lists as peers write them, after the command line's targets.
    { "hosts_comments_and_blank_lines", { "--hosts", "@LIST" },
        "# hosts\n\n127.0.0.1\n  \t\n#127.0.0.2\n", { "h 1 127.0.0.1" } },
    { "hosts_trailing_comment", { "--hosts", "@LIST" },
        "gw # the router\nprinter#no blank before it\n", { "h 1 gw", "h 2 printer" } },
    { "hosts_several_on_a_line", { "--hosts", "@LIST" }, "127.0.0.2 127.0.0.3\tgw\r\n",
        { "h 1 127.0.0.2", "h 2 127.0.0.3", "h 3 gw" } },
    { "hosts_two_addresses_stay_two_hosts", { "--hosts", "@LIST" }, "127.0.0.9 127.0.0.1\n",
        { "h 1 127.0.0.9", "h 2 127.0.0.1" } },
    { "hosts_blocks_and_ranges", { "--hosts", "@LIST" }, "127.0.0.0/30\n127.0.1.1-127.0.1.2 gw\n",
        { "r 1 127.0.0.1", "r 2 127.0.0.2", "r 3 127.0.1.1", "r 4 127.0.1.2", "h 5 gw" } },
    { "hosts_after_the_command_line", { "127.0.0.7", "--hosts", "@LIST" }, "gw\n",
        { "h 1 127.0.0.7", "h 2 gw" } },
    { "hosts_with_exclusions", { "--exclude", "127.0.0.2", "--hosts", "@LIST" },
        "127.0.0.2\n127.0.0.0/30\n", { "r 1 127.0.0.1" } },
    { "hosts_long_name", { "--hosts", "@LIST" }, kLongName + "\n", { "h 1 " + kLongName } },
    // Refused lists: the line and its number.
    { "hosts_bad_address", { "--hosts", "@LIST" }, "127.0.0.1\n# fine\n\n127.0.0.300\n", {},
        "hosts file '@LIST', line 4: '127.0.0.300' is not a dotted address" },
    { "hosts_bad_word_after_good_ones", { "--hosts", "@LIST" }, "gw printer a=b # x\n", {},
        "hosts file '@LIST', line 1: 'a=b' is not a host name, an address, a block or a range" },
    { "hosts_bad_block", { "--hosts", "@LIST" }, "\n\n127.0.0.0/40\n", {},
        "hosts file '@LIST', line 3: '127.0.0.0/40' is not an address block" },
    { "hosts_backwards_range", { "--hosts", "@LIST" }, "127.0.0.9-127.0.0.1\n", {},
        "hosts file '@LIST', line 1: FIRST 127.0.0.9 is greater than LAST 127.0.0.1" },
    { "hosts_octal_looking_address", { "--hosts", "@LIST" }, "010.0.0.1\n", {},
        "hosts file '@LIST', line 1: '010.0.0.1' is not a dotted address" },
    { "exclude_file_with_a_name", { "--exclude-file", "@LIST", "127.0.0.0/24" }, "127.0.0.1\ngw\n",
        {}, "exclude file '@LIST', line 2: cannot exclude the name 'gw'" },
    { "more_than_a_slash_8_in_all", { "127.0.0.0/8", "128.0.0.0/9" }, "", {},
        "the targets hold more than 16777216 addresses" },
    // IPv6: an address is a host row in its compressed text; a block keeps every address.
    { "ipv6_address_in_its_compressed_text", { "[FD00:A1:0:0::0001]" }, "", { "h 1 fd00:a1::1" } },
    { "ipv6_zone_kept", { "fe80::1%1" }, "", { "h 1 fe80::1%lo" } },
    { "ipv6_block_keeps_every_address", { "fd00::/126" }, "",
        { "r 1 fd00::", "r 2 fd00::1", "r 3 fd00::2", "r 4 fd00::3" } },
    { "ipv6_range_across_a_group", { "fd00::fffe-fd00::1:1" }, "",
        { "r 1 fd00::fffe", "r 2 fd00::ffff", "r 3 fd00::1:0", "r 4 fd00::1:1" } },
    { "ipv6_beside_ipv4_in_order", { "::1", "127.0.0.0/30", "fd00::1-fd00::2", "gw" }, "",
        { "h 1 ::1", "r 2 127.0.0.1", "r 3 127.0.0.2", "r 4 fd00::1", "r 5 fd00::2", "h 6 gw" } },
    { "ipv6_exclusions", { "--exclude", "fd00::1,fd00::4/127", "fd00::/125" }, "",
        { "r 1 fd00::", "r 2 fd00::2", "r 3 fd00::3", "r 4 fd00::6", "r 5 fd00::7" } },
    { "ipv6_exclusion_covers_the_end", { "--exclude", "fd00::2-fd00::ff", "fd00::/125" }, "",
        { "r 1 fd00::", "r 2 fd00::1" } },
    { "ipv6_exclusion_of_a_host", { "--exclude", "::1", "::1", "::2" }, "", { "h 1 ::2" } },
    { "ipv6_exclusion_of_the_last_address",
        { "--exclude", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127" },
        "", { "r 1 ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe" } },
    { "ipv4_exclusion_leaves_ipv6_alone", { "--exclude", "0.0.0.0/8", "::/126" }, "",
        { "r 1 ::", "r 2 ::1", "r 3 ::2", "r 4 ::3" } },
    { "ipv6_exclusion_leaves_ipv4_alone", { "--exclude", "::/104", "0.0.0.0/30" }, "",
        { "r 1 0.0.0.1", "r 2 0.0.0.2" } },
    { "ipv6_shard", { "--shard", "1/3", "::1", "fd00::/124" }, "",
        { "r 2 fd00::", "r 5 fd00::3", "r 8 fd00::6", "r 11 fd00::9", "r 14 fd00::c",
            "r 17 fd00::f" } },
    { "ipv6_in_a_hosts_list", { "--hosts", "@LIST" },
        "::1 [fd00::2] # two\nfd00::10/126\nfe80::1%lo\n",
        { "h 1 ::1", "h 2 fd00::2", "r 3 fd00::10", "r 4 fd00::11", "r 5 fd00::12", "r 6 fd00::13",
            "h 7 fe80::1%lo" } },
    { "ipv6_two_slash_104_are_too_many", { "fd00::/104", "fd01::/104" }, "", {},
        "the targets hold more than 16777216 addresses" },
    { "ipv6_malformed_in_a_hosts_list", { "--hosts", "@LIST" }, "::1\nfd00:::1\n", {},
        "hosts file '@LIST', line 2: 'fd00:::1' is not an IPv6 address" },
    { "ipv6_in_a_hosts_list_under_ipv4", { "-4", "--hosts", "@LIST" }, "127.0.0.1\ngw ::1\n", {},
        "hosts file '@LIST', line 2: -4 probes IPv4 only, and '::1' is an IPv6 address" },
    { "ipv4_in_a_hosts_list_under_ipv6", { "-6", "--hosts", "@LIST" }, "::1\n127.0.0.0/30\n", {},
        "hosts file '@LIST', line 2: -6 probes IPv6 only, and '127.0.0.0' is an IPv4 range" },
    { "ipv6_block_too_large_in_a_hosts_list", { "--hosts", "@LIST" }, "fd00::/96\n", {},
        "hosts file '@LIST', line 1: fd00::/96: The range holds more than 16777216 addresses." },
};

class TargetRows : public ::testing::TestWithParam<RowsCase> { };

// The steps have an order: the list file must exist before TargetRows runs, and the message must
// be read before its stream is closed.
TEST_P(TargetRows, GiveTheseRows)
{
    const RowsCase& c = GetParam();
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place. The unique name also keeps cases that run at the same time from sharing
    // a list file.
    char dir[] = "/tmp/halvoran-targets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    const std::string list = std::string(dir) + "/list.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. The file is created even if the case has no list text.
    std::ofstream(list, std::ios::binary) << c.list;
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@LIST" ? list : a);
    // The parser has to accept the arguments of the refused cases too: the refusals in the table
    // are those of TargetRows, which comes later.
    const sweep::ParseOutcome parsed = sweep::ParseArguments(args);
    ASSERT_EQ(parsed.kind, sweep::ParseOutcome::Kind::Run) << parsed.error;

    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    sweep::Rows rows;
    const bool taken = sweep::TargetRows(parsed.options, rows, err);
    // A stream that was just written to must be repositioned before it is read, and the message
    // starts at its beginning.
    std::rewind(err);
    std::string message;
    for (int ch; (ch = std::fgetc(err)) != EOF;)
        message.push_back(static_cast<char>(ch));
    std::fclose(err);
    // The list file is gone before the rows are looked at, so their texts cannot depend on reading
    // it again.
    fs::remove_all(dir);

    std::vector<std::string> got;
    std::string scratch;
    // A refused list leaves this loop at once, whatever the Rows object holds by then.
    for (size_t row = 0; taken && row < rows.count; ++row) {
        // HostOf is handed the same scratch string for every row, so its result is copied into the
        // line before the next call can overwrite it. NumberOf gives the place in the whole list,
        // which under a shard differs from the index: index 0 of shard 1/3 is place 2.
        got.push_back(std::string(rows.IsRangeRow(row) ? "r " : "h ")
            + std::to_string(rows.NumberOf(row)) + " " + std::string(rows.HostOf(row, scratch)));
    }
    if (c.refusal.empty()) {
        EXPECT_TRUE(taken) << message;
        EXPECT_EQ(message, "");
        EXPECT_EQ(got, c.rows);
    } else {
        std::string refusal = c.refusal;
        // The 5 is the length of "@LIST". Only the first one is replaced, which is enough as each
        // message names its file once; a refusal without it stays unchanged.
        if (const size_t at = refusal.find("@LIST"); at != std::string::npos)
            refusal.replace(at, 5, list);
        EXPECT_FALSE(taken);
        // rfind with position 0 looks only at the start, so this is a starts-with test and the
        // message may go on after the expected part.
        EXPECT_EQ(message.rfind("halvoran-sweep: " + refusal, 0), 0u) << message;
        // The first line feed must also be the last character. An empty message would satisfy this
        // line, since npos equals 0 - 1 in size_t, but the check before it fails in that case.
        EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line";
    }
}

// Names such as Lists/TargetRows.GiveTheseRows/ipv6_shard let a single case be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Lists, TargetRows, ::testing::ValuesIn(kRowsCases),
    [](const ::testing::TestParamInfo<RowsCase>& row) { return std::string(row.param.name); });

} // namespace
