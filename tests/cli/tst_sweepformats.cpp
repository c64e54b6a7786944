// halvoran-sweep's formats inside the test hosts: CSV and JSON Lines read back by Python's own
// parsers, rows in order or as they arrive, standard output holding only rows in every format;
// shards checked to be disjoint parts whose union is the whole; maps read back pixel by pixel.

#include "SweepBinary.h"

#include "PngPixels.h"
#include "SweepMap.h"
#include "TestHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

namespace {

using namespace sweeptest;
namespace fs = std::filesystem;

// One host list is run through five option sets, and each result is compared with the same
// expected rows, sorted or cut down as the options require.
TEST(SweepBinary, FormatsCarryEachKindOfHostsOutcome)
{
    REQUIRE_FIXTURE();
    // The conversion to std::string picks the overload that takes an address as text; other tests
    // pass numeric values to the same name.
    for (const char* a :
        { testhosts::kAnswer, testhosts::kRejectedHost, testhosts::kLinkUnreachable,
            testhosts::kLinkRejected, testhosts::kSilentHost, testhosts::kLinkSilent })
        testhosts::RequireSafeTarget(std::string(a));
    ScratchDir dir;
    // Every kind of test host, and host texts that need quoting in CSV and JSON (one is UTF-8);
    // names that do not resolve are never probed. The cache's host list keeps each text whole
    // (a --hosts list splits at blanks), and its keys are the rows' numbers; key 6 is empty.
    const fs::path hosts = dir.Write("IP.cache",
        "[IP-cache]\n"
        "1=127.0.0.1\n"
        "2=answer.test\n"
        "3=127.1.0.1\n"
        "4=198.18.1.1\n"
        "5=198.18.2.1\n"
        "6=\n"
        "7=127.2.0.1\n"
        "8=198.18.3.1\n"
        "9=nosuch.invalid\n"
        "10=a,\"b\\c\n"
        "11=w\xc3\xa4rme.invalid\n"
        "12=tab\tinside\n");
    // The two answering rows have to stay first, because the --alive cases keep just the first two
    // entries. The empty key 6 gives no row, and the later rows keep their own numbers instead of
    // closing the gap.
    const std::vector<std::string> all = {
        "1|127.0.0.1|127.0.0.1|answer|us|0|",
        "2|answer.test|127.0.0.1|answer|us|0|",
        "3|127.1.0.1|127.1.0.1|unreachable|null|11003|127.1.0.1", // rejected on loopback
        "4|198.18.1.1|198.18.1.1|unreachable|null|11003|198.19.255.2", // the router says so
        "5|198.18.2.1|198.18.2.1|unreachable|null|11002|198.18.2.1", // rejected by the host
        "7|127.2.0.1|127.2.0.1|timeout|null|11010|",
        "8|198.18.3.1|198.18.3.1|timeout|null|11010|",
        "9|nosuch.invalid||not-resolved|null|11051|",
        "10|a,\"b\\c||not-resolved|null|11051|",
        "11|w\xc3\xa4rme.invalid||not-resolved|null|11051|",
        "12|tab\tinside||not-resolved|null|11051|",
    };
    // Twelve keys less the empty one make 11 rows. Numbers are padded to a fixed width, so 11 is
    // followed by one space fewer than a single digit. The same line is expected with --alive:
    // leaving rows out does not change the counts.
    const std::string status
        = "Pinged : 11       Waiting : 0        Ok : 2        Failed : 9    \n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* kind;
        bool sortRows; // --unordered: the rows in any order
        bool aliveOnly;
    } cases[] = {
        { "csv", { "--format", "csv" }, "csv", false, false },
        { "json", { "--format", "json" }, "json", false, false },
        { "json_unordered", { "--format", "json", "--unordered" }, "json", true, false },
        { "csv_alive", { "--format", "csv", "--alive" }, "csv", false, true },
        { "json_unordered_alive", { "--format", "json", "--unordered", "--alive" }, "json", true,
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // --cache has to come last here, since the path pushed after this loop is its value.
        for (const char* a : { "--timeout", "500", "--cache" })
            args.emplace_back(a);
        args.push_back(hosts.string());
        const Outcome o = Sweep(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, status) << "the status line goes to standard error";
        std::vector<std::string> rows = ReadBack(c.kind, o.out);
        if (c.sortRows) {
            // std::stoi stops at the first '|', so rows sort by number; compared as text, "10|"
            // would come before "2|".
            std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
                return std::stoi(a) < std::stoi(b);
            });
        }
        std::vector<std::string> expected = all;
        if (c.aliveOnly)
            expected.resize(2);
        EXPECT_EQ(rows, expected);
    }
}

TEST(SweepBinary, RangeRowsInFormatsNumberTheirPlaceInTheRange)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 255, 254), testhosts::Addr(127, 1, 0, 1));
    const std::vector<std::string> expected = {
        "1|127.0.255.254|127.0.255.254|answer|us|0|",
        "2|127.0.255.255|127.0.255.255|answer|us|0|",
        "3|127.1.0.0|127.1.0.0|unreachable|null|11003|127.1.0.0",
        "4|127.1.0.1|127.1.0.1|unreachable|null|11003|127.1.0.1",
    };
    for (const char* kind : { "csv", "json" }) {
        SCOPED_TRACE(kind);
        const Outcome o = Sweep({ "--format", kind, "127.0.255.254", "127.1.0.1" });
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(ReadBack(kind, o.out), expected);
    }
    // A shard keeps each row's number in the whole range, so that shards merge by it.
    const Outcome shard
        = Sweep({ "--format", "json", "--shard", "1/2", "127.0.255.254", "127.1.0.1" });
    // Shards count offsets from 0 and rows from 1: shard 1/2 takes offsets 1 and 3, which are rows
    // 2 and 4.
    EXPECT_EQ(ReadBack("json", shard.out), (std::vector<std::string> { expected[1], expected[3] }));
}

// With --unordered a row is printed when its result arrives: the answer behind a silent host
// reaches a pipeline long before the silent host's timeout, while ordered rows wait for it.
TEST(SweepBinary, UnorderedJsonPrintsEachRowAsItArrives)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    ScratchDir dir;
    // The silent host has to be first: only then does an ordered run hold back the answer of row 2
    // until row 1 times out.
    const fs::path hosts = dir.Write("hosts.txt", "127.2.0.1\n127.0.0.1\n");
    const struct {
        const char* name;
        bool unordered;
        const char* firstRow;
    } cases[] = {
        { "unordered", true, "{\"row\":2," },
        { "ordered", false, "{\"row\":1," },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            continue;
        }
        // Taken before the fork, so the measured times include starting the process, and the lower
        // bounds below hold however slowly it starts.
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        // The child puts the pipe's write end in place of its standard output, then closes both
        // original descriptors so that no spare copy outlives the dup2.
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> args
                = { kBinary, "--format", "json", "--timeout", "1200", "--hosts", hosts.string() };
            if (c.unordered)
                args.push_back("--unordered");
            std::vector<char*> argv;
            // argv points into the strings of args, so every argument has to be added before this
            // loop; a later push_back could move the strings and leave the pointers dangling.
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit ends the child without running the exit handlers
            // or flushing the stdio buffers it copied from the test process.
            _exit(127);
        }
        // While the parent holds a write end, the pipe never reports its end, and the reading
        // loops below would block for good.
        close(fds[1]);
        std::string first;
        char ch = 0;
        // Read byte by byte so that the clock is taken as soon as the first newline arrives,
        // without waiting for more output.
        while (read(fds[0], &ch, 1) == 1 && ch != '\n')
            first.push_back(ch);
        const auto firstAt = std::chrono::steady_clock::now() - start;
        std::string rest;
        char buf[4096];
        // Reading on to the end of the pipe keeps the child from being cut off by a closed pipe,
        // and puts the end time after its last output.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            rest.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        // The status is 1 in both cases, because the silent host fails whatever the order of the
        // rows.
        EXPECT_EQ(testhosts::WaitForChild(pid), 1);
        const auto endAt = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(first.rfind(c.firstRow, 0), 0u) << first;
        EXPECT_GE(endAt, std::chrono::milliseconds(1200)) << "the silent host holds the run";
        // The 800 ms limit lies between an immediate answer and the 1200 ms timeout, leaving room
        // for a slow start while still telling the two modes apart.
        if (c.unordered)
            EXPECT_LT(firstAt, std::chrono::milliseconds(800)) << "the answer came out at once";
        else
            EXPECT_GE(firstAt, std::chrono::milliseconds(1200)) << "ordered rows wait for row 1";
    }
}

// ---- Standard output holds only rows ----

TEST(SweepBinary, RowsOnlyOnStandardOutputAndTheStatusLineOnStandardError)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeTarget(testhosts::kAnswerValue);
    testhosts::RequireSafeTarget(testhosts::kSilentHostValue);
    const std::string status
        = "Pinged : 2        Waiting : 0        Ok : 1        Failed : 1    \n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        // Starts only, since the round trip differs from run to run. The CSV header counts as a
        // line, so those cases have three entries. The \r shows that CSV lines end in CRLF, of
        // which Lines leaves the \r in place.
        std::vector<std::string> rows; // each row's start
        bool quiet;
    } cases[] = {
        { "text", {}, { "1\tanswer.test\t", "2\t127.2.0.1\t-\ttimeout" }, false },
        { "text_quiet", { "-q" }, { "1\tanswer.test\t", "2\t127.2.0.1\t-\ttimeout" }, true },
        { "csv", { "--format", "csv" },
            { "row,host,address,outcome,rtt_us,status,from\r", "1,answer.test,127.0.0.1,answer,",
                "2,127.2.0.1,127.2.0.1,timeout,,11010,\r" },
            false },
        { "csv_quiet", { "--format", "csv", "--quiet" },
            { "row,host,address,outcome,rtt_us,status,from\r", "1,answer.test,", "2,127.2.0.1," },
            true },
        { "json", { "--format", "json" }, { "{\"row\":1,", "{\"row\":2," }, false },
        { "json_quiet", { "--quiet", "--format", "json" }, { "{\"row\":1,", "{\"row\":2," }, true },
        { "json_unordered", { "--format", "json", "--unordered" }, { "{\"row\":1,", "{\"row\":2," },
            false },
        { "alive_text", { "--alive" }, { "1\tanswer.test\t" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // A name and an address: two host rows (two dotted addresses would be a range).
        for (const char* a : { "--timeout", "300", testhosts::kAnswerName, "127.2.0.1" })
            args.emplace_back(a);
        const Outcome o = Sweep(args);
        EXPECT_EQ(o.status, 1) << o.err;
        // --quiet has to silence standard error completely; otherwise the status line must be the
        // only thing on it.
        EXPECT_EQ(o.err, c.quiet ? "" : status);
        EXPECT_EQ(o.out.find("Pinged"), std::string::npos) << o.out;
        const std::vector<std::string> lines = Lines(o.out);
        EXPECT_EQ(lines.size(), c.rows.size()) << o.out;
        // Bounded by the shorter list, so a wrong number of lines is reported above without
        // indexing past the end here.
        for (size_t i = 0; i < std::min(lines.size(), c.rows.size()); ++i)
            EXPECT_EQ(lines[i].rfind(c.rows[i], 0), 0u) << lines[i];
    }
}

// --alive into cut gives the addresses and nothing else.
TEST(SweepBinary, AlivePipedIntoCutGivesOnlyAddresses)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 3));
    const Outcome o
        = RunCommand({ "sh", "-c", "\"$0\" --alive 127.0.0.0/30 2>/dev/null | cut -f2", kBinary });
    // The /30 loses its network address .0 and broadcast address .3, which leaves .1 and .2. cut
    // splits at tabs, and the host is the second field of a text row.
    EXPECT_EQ(o.out, "127.0.0.1\n127.0.0.2\n");
}

// ---- Shards ----

uint32_t ParseAddress(const std::string& text)
{
    in_addr a {};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// Runs every shard for several values of N and tallies in seen how often each address turns up, so
// both a gap and an overlap between shards show at the end.
TEST(SweepBinary, ShardsAreDisjointInterleavedAndMakeUpTheWhole)
{
    REQUIRE_FIXTURE();
    const uint32_t first = testhosts::kAnswerRangeFirst; // 127.0.0.0/16: every host answers
    const uint32_t size = 65536;
    testhosts::RequireSafeRange(first, first + size - 1);
    for (const uint32_t n : { 1u, 2u, 3u, 7u }) {
        SCOPED_TRACE("N = " + std::to_string(n));
        std::vector<uint8_t> seen(size, 0);
        for (uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE("shard " + std::to_string(i));
            const Outcome o = Sweep({ "--shard", std::to_string(i) + "/" + std::to_string(n),
                "--timeout", "2000", "--all-addresses", "127.0.0.0/16" });
            EXPECT_EQ(o.status, 0) << o.err;
            const std::vector<std::string> lines = Lines(o.out);
            // The number of offsets below size that leave remainder i, rounded up. For N = 7,
            // shards 0 and 1 get 9363 lines and the other five get 9362, together 65536.
            const uint32_t count = (size - i + n - 1) / n;
            EXPECT_EQ(lines.size(), count);
            // The loop below indexes lines up to count, so a shard of the wrong length is passed
            // over; its addresses then also go missing from the final tally.
            if (o.status != 0 || lines.size() != count)
                continue;
            // Totals rather than a check for each line, so one shifted shard does not print
            // thousands of failures.
            size_t wrongPart = 0;
            size_t outOfOrder = 0;
            uint32_t previous = 0;
            for (size_t k = 0; k < count; ++k) {
                const std::string& line = lines[k];
                const size_t tab = line.find('\t', 2);
                const uint32_t offset = ParseAddress(line.substr(2, tab - 2)) - first;
                EXPECT_LT(offset, size) << line;
                if (offset >= size)
                    continue;
                ++seen[offset];
                if (offset % n != i)
                    ++wrongPart;
                // The first line is exempt because previous starts at 0, which is also the first
                // offset of shard 0. A repeated address counts as out of order too.
                if (k > 0 && offset <= previous)
                    ++outOfOrder;
                previous = offset;
            }
            EXPECT_EQ(wrongPart, 0u);
            EXPECT_EQ(outOfOrder, 0u);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(size))
            << "every address exactly once over all shards";
    }
}

TEST(SweepBinary, ShardsOfAHostListCountRowsNotLines)
{
    REQUIRE_FIXTURE();
    testhosts::RequireSafeRange(testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 7));
    ScratchDir dir;
    const fs::path hosts = dir.Write("hosts.txt",
        "127.0.0.1\n\n127.0.0.2\n127.0.0.3\n\n\n127.0.0.4\n127.0.0.5\n127.0.0.6\n127.0.0.7\n");
    const struct {
        const char* shard;
        std::vector<Row> rows;
    } cases[] = {
        { "0/3",
            { { "1", "127.0.0.1", true }, { "4", "127.0.0.4", true },
                { "7", "127.0.0.7", true } } },
        { "1/3", { { "2", "127.0.0.2", true }, { "5", "127.0.0.5", true } } },
        { "2/3", { { "3", "127.0.0.3", true }, { "6", "127.0.0.6", true } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shard);
        const Outcome o = Sweep({ "--shard", c.shard, "--hosts", hosts.string() });
        EXPECT_EQ(o.status, 0) << o.err;
        const std::string n = std::to_string(c.rows.size());
        // The fixed run of spaces fits the column width only while the count is a single digit, as
        // it is with at most three rows.
        ExpectRows(o, c.rows,
            "Pinged : " + n + "        Waiting : 0        Ok : " + n + "        Failed : 0    ");
    }
}

// ---- Maps ----

TEST(SweepBinary, MapShowsEachAddressInHilbertOrder)
{
    REQUIRE_FIXTURE();
    // (x, y) of the 4 x 4 Hilbert curve, d = 0 .. 15, written out by hand.
    const int cell[16][2] = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 2 }, { 0, 3 }, { 1, 3 },
        { 1, 2 }, { 2, 2 }, { 2, 3 }, { 3, 3 }, { 3, 2 }, { 3, 1 }, { 2, 1 }, { 2, 0 }, { 3, 0 } };
    constexpr char A = 'a'; // answer (any round-trip band)
    constexpr char U = 'u'; // unreachable
    constexpr char S = 's'; // silent
    constexpr char P = 'p'; // not probed: another shard's
    constexpr char O = 'o'; // outside the range
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint32_t first;
        uint32_t last;
        // The square grows to the next power of four: eight addresses still fill 16 cells, and the
        // last eight are marked as outside the range.
        const char* expected; // one letter per cell d = 0 .. 15
        bool toStandardOutput = false; // --map -: the PNG instead of the rows
    } cases[] = {
        { "answers_then_rejected", { "127.0.255.248", "127.1.0.7" },
            testhosts::Addr(127, 0, 255, 248), testhosts::Addr(127, 1, 0, 7), "aaaaaaaauuuuuuuu" },
        { "rejected_then_silent", { "127.1.255.252", "127.2.0.3" },
            testhosts::Addr(127, 1, 255, 252), testhosts::Addr(127, 2, 0, 3), "uuuussssoooooooo" },
        { "one_shard_of_two", { "--shard", "1/2", "127.0.255.248", "127.1.0.7" },
            testhosts::Addr(127, 0, 255, 249), testhosts::Addr(127, 1, 0, 7), "papapapapupupupu" },
        { "one_address", { "127.0.0.1/32" }, testhosts::kAnswerValue, testhosts::kAnswerValue,
            "a" },
        // A block leaves out its network and broadcast address; an exclusion is never probed.
        { "block_without_network_and_broadcast", { "127.0.0.0/28" }, testhosts::Addr(127, 0, 0, 1),
            testhosts::Addr(127, 0, 0, 14), "paaaaaaaaaaaaaap" },
        { "block_less_an_exclusion", { "--exclude", "127.0.0.4-127.0.0.7", "127.0.0.0/28" },
            testhosts::Addr(127, 0, 0, 1), testhosts::Addr(127, 0, 0, 14), "paaappppaaaaaaap" },
        { "on_standard_output", { "127.0.255.248", "127.1.0.7" }, testhosts::Addr(127, 0, 255, 248),
            testhosts::Addr(127, 1, 0, 7), "aaaaaaaauuuuuuuu", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhosts::RequireSafeRange(c.first, c.last);
        ScratchDir dir;
        const fs::path map = dir.Path() / "map.png";
        std::vector<std::string> args
            = { "--map", c.toStandardOutput ? "-" : map.string(), "--timeout", "300" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Sweep(args);
        // Status 0 and 1 both fit, since some ranges answer in full and others hold rejected or
        // silent hosts; anything higher fails the case.
        EXPECT_LE(o.status, 1) << o.err;
        if (c.toStandardOutput) {
            // The rows are left out; the status line goes to standard error.
            EXPECT_EQ(o.out.rfind("\x89PNG\r\n", 0), 0u) << "standard output holds only the PNG";
            EXPECT_EQ(o.err.rfind("Pinged : 16 ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find("Failed : 8"), std::string::npos) << o.err;
        }
        const auto image = testpng::Decode(c.toStandardOutput ? o.out : Slurp(map));
        EXPECT_TRUE(image) << "no PNG written";
        if (!image)
            continue;
        // A range of one address draws a single cell, and all the other cases draw the 4 x 4
        // square.
        const int side = std::strlen(c.expected) == 1 ? 1 : 4;
        EXPECT_GE(image->width, static_cast<uint32_t>(side));
        EXPECT_GT(image->height, static_cast<uint32_t>(side)) << "the legend is below the square";
        const auto rgb = [&](uint32_t x, uint32_t y) { return image->At(x, y); };
        for (int d = 0; d < side * side; ++d) {
            SCOPED_TRACE("cell " + std::to_string(d));
            // Each address is one pixel. With side 4 the coordinates are used as they stand; with
            // side 1 only cell 0 is read, which is the pixel (0, 0).
            const uint32_t got = rgb(cell[d][0] * side / 4, cell[d][1] * side / 4);
            switch (c.expected[d]) {
            case A: {
                bool band = false;
                // The colour of an answer depends on its round trip, which the test cannot
                // foresee, so any of the answer bands is accepted.
                for (int b = 0; b < sweep::kMapAnswerBands; ++b)
                    band = band || got == sweep::kMapPalette[sweep::kMapAnswerFirst + b];
                EXPECT_TRUE(band) << std::hex << got;
                break;
            }
            case U:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapUnreachable]);
                break;
            case S:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapTimeout]);
                break;
            case P:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapNotProbed]);
                break;
            case O:
                EXPECT_EQ(got, sweep::kMapPalette[sweep::kMapOutside]);
                break;
            default:
                ADD_FAILURE() << "bad case";
            }
        }
        // The legend and the range as text: some pixels below the square are the text colour.
        int text = 0;
        // Starts at the first pixel row under the square, so no address cell can be counted as
        // text.
        for (uint32_t y = side; y < image->height; ++y) {
            for (uint32_t x = 0; x < image->width; ++x)
                text += rgb(x, y) == sweep::kMapPalette[sweep::kMapLegendText] ? 1 : 0;
        }
        // A loose lower bound: it shows that text was drawn without tying the test to the exact
        // wording or font.
        EXPECT_GT(text, 100);
    }
}

} // namespace
