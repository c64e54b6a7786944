// The real halvoran-sweep binary over IPv6, inside the test hosts: ::1, the link's answering,
// silent, rejected and router-unreachable parts of fd00:a1::/32, and the names of the prober's
// own hosts file with only an IPv6 address or with both families, each command line with the
// rows it must print (text, or CSV read back by Python's parser) and its exit status.

#include "SweepBinary.h"

#include "Address6.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sweeptest;

// Every address a case below may probe: ::1 and the fixture's fd00:a1::/32 parts.
void RequireSafeCases()
{
    // Each text has to be a plain IPv6 address without brackets or zone, because the parse result
    // is dereferenced on the spot.
    for (const char* text : { testhosts::kAnswer6, testhosts::kLinkAnswer6,
             testhosts::kAnswer6NameAddress, testhosts::kBothNameV6, testhosts::kLinkUnreachable6,
             testhosts::kLinkSilent6, "fd00:a1:1::1:1", "fd00:a1:1::3:1", "fd00:a1:3::9" })
        testhosts::RequireSafeTarget6(*base::ParseAddress6(text));
    // Eight addresses are the whole of the /125 in the shard case; the /126, the /127 and the
    // range ::1 to ::4 fall inside them. A case that reaches past ::7 needs a larger count here.
    testhosts::RequireSafeRange6(*base::ParseAddress6("fd00:a1::"), 8);
    testhosts::RequireSafeRange6(*base::ParseAddress6("fd00:a1:3::"), 4);
    testhosts::RequireSafeTarget(testhosts::kBothNameV4);
    // A link-local address means nothing without its interface, so the zone is joined on before
    // the check.
    testhosts::RequireSafeTarget(
        std::string(testhosts::kLinkLocalHost) + "%" + testhosts::kProberDevice);
}

// One command line with its expected output. Rows that come from a block or range carry "-" in
// place of a number, while single hosts carry their row number.
struct TextCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<Row> rows;
    const char* statusLine;
};

// The status is 0 when every expected row answers and 1 when one fails. An IPv6 block is probed
// whole, so fd00:a1::/126 gives four rows including ::0, unlike an IPv4 block, which loses both
// ends. Shard 1/3 of the /125 takes offsets 1, 4 and 7. Retries do not raise the Pinged count,
// which stays 1 for the host asked again. In the hosts list the /127 uses up numbers 3 and 4, so
// the name after it is row 5.
const TextCase kTextCases[] = {
    { "loopback", { "::1" }, 0, { { "1", "::1", true } },
        "Pinged : 1        Waiting : 0        Ok : 1        Failed : 0    " },
    { "loopback_in_brackets_is_printed_plain", { "[::1]" }, 0, { { "1", "::1", true } },
        "Pinged : 1        Waiting : 0        Ok : 1        Failed : 0    " },
    { "loopback_written_out", { "0:0:0:0:0:0:0:1" }, 0, { { "1", "::1", true } },
        "Pinged : 1        Waiting : 0        Ok : 1        Failed : 0    " },
    { "beside_ipv4", { "127.0.0.1", "::1", "answer6.test", "both.test" }, 0,
        { { "1", "127.0.0.1", true }, { "2", "::1", true }, { "3", "answer6.test", true },
            { "4", "both.test", true } },
        "Pinged : 4        Waiting : 0        Ok : 4        Failed : 0    " },
    { "link_block", { "fd00:a1::/126" }, 0,
        { { "-", "fd00:a1::", true }, { "-", "fd00:a1::1", true }, { "-", "fd00:a1::2", true },
            { "-", "fd00:a1::3", true } },
        "Pinged : 4        Waiting : 0        Ok : 4        Failed : 0    " },
    { "link_range_less_exclusions", { "--exclude", "fd00:a1::2", "fd00:a1::1-fd00:a1::4" }, 0,
        { { "-", "fd00:a1::1", true }, { "-", "fd00:a1::3", true }, { "-", "fd00:a1::4", true } },
        "Pinged : 3        Waiting : 0        Ok : 3        Failed : 0    " },
    { "shard_of_a_block", { "--shard", "1/3", "fd00:a1::/125" }, 0,
        { { "-", "fd00:a1::1", true }, { "-", "fd00:a1::4", true }, { "-", "fd00:a1::7", true } },
        "Pinged : 3        Waiting : 0        Ok : 3        Failed : 0    " },
    { "silent_block", { "--timeout", "300", "fd00:a1:3::/126" }, 1,
        { { "-", "fd00:a1:3::", false, "timeout" }, { "-", "fd00:a1:3::1", false, "timeout" },
            { "-", "fd00:a1:3::2", false, "timeout" }, { "-", "fd00:a1:3::3", false, "timeout" } },
        "Pinged : 4        Waiting : 0        Ok : 0        Failed : 4    " },
    { "silent_host_asked_again", { "--timeout", "200", "--retries", "2", "fd00:a1:3::1" }, 1,
        { { "1", "fd00:a1:3::1", false, "timeout" } },
        "Pinged : 1        Waiting : 0        Ok : 0        Failed : 1    " },
    { "rejected_codes", { "--timeout", "2000", "fd00:a1:1::1:1", "fd00:a1:1::3:1" }, 1,
        { { "1", "fd00:a1:1::1:1", false, "prohibited" },
            { "2", "fd00:a1:1::3:1", false, "unreachable" } },
        "Pinged : 2        Waiting : 0        Ok : 0        Failed : 2    " },
    { "link_local_with_its_zone", { "[fe80::a1:2%veth0]" }, 0,
        { { "1", "fe80::a1:2%veth0", true } },
        "Pinged : 1        Waiting : 0        Ok : 1        Failed : 0    " },
    { "link_local_without_a_zone_is_not_sent", { "fe80::a1:2" }, 1,
        { { "1", "fe80::a1:2", false } },
        "Pinged : 1        Waiting : 0        Ok : 0        Failed : 1    " },
    { "ipv6_only_name", { "answer6.test" }, 0, { { "1", "answer6.test", true } },
        "Pinged : 1        Waiting : 0        Ok : 1        Failed : 0    " },
    { "ipv6_only_name_under_ipv4", { "-4", "answer6.test" }, 1,
        { { "1", "answer6.test", false, "not-resolved" } },
        "Pinged : 1        Waiting : 0        Ok : 0        Failed : 1    " },
    { "silent_ipv6_only_name", { "--timeout", "300", "silent6.test" }, 1,
        { { "1", "silent6.test", false, "timeout" } },
        "Pinged : 1        Waiting : 0        Ok : 0        Failed : 1    " },
    { "hosts_list_of_ipv6", { "--hosts", "@LIST" }, 0,
        { { "1", "::1", true }, { "2", "fd00:a1::7", true }, { "-", "fd00:a1::4", true },
            { "-", "fd00:a1::5", true }, { "5", "answer6.test", true } },
        "Pinged : 5        Waiting : 0        Ok : 5        Failed : 0    " },
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase; without it a failing case would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

class SweepIpv6 : public ::testing::TestWithParam<TextCase> { };

TEST_P(SweepIpv6, RowsAndStatus)
{
    REQUIRE_FIXTURE();
    // Runs before the binary is started, so that no request goes out to an address that has not
    // been checked.
    RequireSafeCases();
    const TextCase& c = GetParam();
    ScratchDir dir;
    // Written for each case, though only the one with @LIST reads it. It mixes two hosts on one
    // line, brackets, a comment, a block and a name, which makes five rows from three lines.
    const std::string list = dir.Write("list.txt",
                                    "::1 [fd00:a1::7] # two hosts\n"
                                    "fd00:a1::4/127\n"
                                    "answer6.test\n")
                                 .string();
    std::vector<std::string> args;
    // The table is built before the scratch directory exists, so it holds a placeholder that is
    // swapped for the real path here.
    for (const std::string& a : c.args)
        args.push_back(a == "@LIST" ? list : a);
    const Outcome o = Sweep(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    ExpectRows(o, c.rows, c.statusLine);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// unique, which binds the name field of every entry in the table.
INSTANTIATE_TEST_SUITE_P(SweepBinary, SweepIpv6, ::testing::ValuesIn(kTextCases),
    [](const ::testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

// The address probed and who sent the error, in CSV: an IPv6 name's address, the family the
// flags choose for a name with both, and the router of a no-route error.
TEST(SweepBinary, Ipv6AddressesInCsv)
{
    REQUIRE_FIXTURE();
    RequireSafeCases();
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The round trip reads "us" where one was measured and "null" where none was, so the
        // comparison does not depend on timing. The address is empty for a name that did not
        // resolve.
        std::vector<std::string> rows; // "row|host|address|outcome|rtt|status|from"
    } cases[] = {
        { "ipv6_only_name", { "answer6.test" }, { "1|answer6.test|fd00:a1::7|answer|us|0|" } },
        { "both_families_default_ipv4", { "both.test" }, { "1|both.test|127.0.0.7|answer|us|0|" } },
        { "both_families_under_ipv6", { "-6", "both.test" },
            { "1|both.test|fd00:a1::8|answer|us|0|" } },
        { "both_families_under_ipv4", { "-4", "both.test" },
            { "1|both.test|127.0.0.7|answer|us|0|" } },
        { "loopback_and_a_block", { "::1", "fd00:a1::/127" },
            { "1|::1|::1|answer|us|0|", "2|fd00:a1::|fd00:a1::|answer|us|0|",
                "3|fd00:a1::1|fd00:a1::1|answer|us|0|" } },
        { "router_no_route", { "--timeout", "2000", testhosts::kLinkUnreachable6 },
            { std::string("1|fd00:a1:2::1|fd00:a1:2::1|unreachable|null|11002|")
                + testhosts::kLinkHost6 } },
        { "ipv6_only_name_under_ipv4", { "-4", "answer6.test" },
            { "1|answer6.test||not-resolved|null|11051|" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args { "--format", "csv" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Sweep(args);
        EXPECT_EQ(ReadBack("csv", o.out), c.rows) << o.err;
        // A second run of the same command line, compared with the same rows, so both formats have
        // to carry equal fields.
        std::vector<std::string> json { "--format", "json" };
        json.insert(json.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ReadBack("json", Sweep(json).out), c.rows) << "the same fields in JSON";
    }
}

} // namespace

// A machine with IPv6 turned off (a network namespace of the test's own, with nothing but
// loopback and net.ipv6.conf.all.disable_ipv6 = 1): the ICMPv6 socket opens, but no request can
// be sent. IPv4 rows are probed as ever; the IPv6 rows end as not sent and why is said once,
// before the status line. Only 127.0.0.1 and ::1 of that namespace are named.
TEST(SweepBinary, Ipv6TurnedOffIsSaidOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test turns IPv6 off in a network namespace of its own";
    // The shell takes the binary as $0 and the remaining arguments as "$@", and exec hands back
    // the binary's own exit status. Loopback starts out down in a new namespace, so it is brought
    // up first. The && chain keeps the binary from running if a setup step fails.
    const Outcome o = RunCommand({ "unshare", "--net", "sh", "-c",
        "ip link set lo up && sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 "
        "net.ipv6.conf.default.disable_ipv6=1 && exec \"$0\" \"$@\"",
        kBinary, "--timeout", "2000", "127.0.0.1", "::1", "[::1]", "127.0.0.2" });
    // By shell convention these mean a command that could not be run or was not found, which says
    // nothing about the sweep itself.
    if (o.status == 126 || o.status == 127)
        GTEST_SKIP() << "cannot make a network namespace here: " << o.err;
    EXPECT_EQ(o.status, 1) << o.err;
    // The whole text can be compared because loopback answers print as "<10" and not as a measured
    // time. The bracketed ::1 repeats row 2 and still gets a row of its own.
    EXPECT_EQ(o.out,
        "1\t127.0.0.1\t<10\tanswer\n"
        "2\t::1\t-\tnot-sent\n"
        "3\t::1\t-\tnot-sent\n"
        "4\t127.0.0.2\t<10\tanswer\n");
    // Two rows were not sent, yet the reason appears once. Both still count as pinged and failed,
    // which gives 4, 2 and 2.
    EXPECT_EQ(o.err,
        "halvoran-sweep: IPv6 is turned off on this machine (sysctl "
        "net.ipv6.conf.all.disable_ipv6 = 1): IPv6 rows are not sent.\n"
        "Pinged : 4        Waiting : 0        Ok : 2        Failed : 2    \n");
}
