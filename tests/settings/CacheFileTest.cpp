// The cache file: where it lies, the settings written as "Ping!" writes them, and files that are
// damaged, huge or unreadable.

#include "CacheFile.h"
#include "Profile.h"
#include "ProfileFile.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace settings {
namespace {

using test_files::ReadFile;
using test_files::RunInChild;
using test_files::TempDir;
using test_files::WriteFile;

struct LocationCase {
    const char* name;
    const char* beside; // what lies beside the executable: "" nothing, "file", "link" (dangling)
    const char* xdg; // XDG_CONFIG_HOME, "@" standing for the test's folder; nullptr: unset
    const char* home; // HOME likewise; nullptr: unset
    const char* expected; // "@" the test's folder, "~" the user database's home folder
};

const LocationCase kLocationCases[] = {
    { "file_beside_the_executable", "file", "@/config", "@/home", "@/bin/IP.cache" },
    { "dangling_link_beside_the_executable", "link", "@/config", "@/home", "@/bin/IP.cache" },
    { "nothing_beside_xdg_config_home", "", "@/config", "@/home", "@/config/halvoran/IP.cache" },
    { "xdg_config_home_with_a_slash", "", "@/config/", "@/home", "@/config/halvoran/IP.cache" },
    { "nothing_beside_no_xdg_config_home", "", nullptr, "@/home",
        "@/home/.config/halvoran/IP.cache" },
    { "empty_xdg_config_home", "", "", "@/home", "@/home/.config/halvoran/IP.cache" },
    { "relative_xdg_config_home_is_ignored", "", "config", "@/home",
        "@/home/.config/halvoran/IP.cache" },
    { "no_home_variable_user_database", "", nullptr, nullptr, "~/.config/halvoran/IP.cache" },
};

void PrintTo(const LocationCase& row, std::ostream* out)
{
    *out << row.name;
}

std::string Expand(const char* text, const std::string& dir)
{
    std::string out(text);
    if (out.starts_with("@"))
        out.replace(0, 1, dir);
    return out;
}

class CacheFileLocation : public ::testing::TestWithParam<LocationCase> { };

// An installed copy keeps its file in the user's configuration folder; a copy with its file
// beside it keeps that one.
TEST_P(CacheFileLocation, BesideWhenThereOtherwiseTheConfigurationFolder)
{
    const LocationCase& row = GetParam();
    TempDir dir;
    const std::string bin = dir.Path("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    if (std::string_view(row.beside) == "file")
        WriteFile(bin + "/IP.cache", "[IP-cache]\n1=a\n");
    if (std::string_view(row.beside) == "link") {
        ASSERT_EQ(::symlink("gone", (bin + "/IP.cache").c_str()), 0);
    }
    std::string expected = Expand(row.expected, dir.Dir());
    if (expected.starts_with("~")) {
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        expected.replace(0, 1, entry->pw_dir);
    }
    const auto child = RunInChild([&] {
        const auto set = [&](const char* name, const char* value) {
            if (value == nullptr)
                ::unsetenv(name);
            else
                ::setenv(name, Expand(value, dir.Dir()).c_str(), 1);
        };
        set("XDG_CONFIG_HOME", row.xdg);
        set("HOME", row.home);
        return CacheFileFor(bin) + "|" + CacheFileFor(bin + "/");
    });
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    EXPECT_EQ(child.output, expected + "|" + expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheFileLocation, ::testing::ValuesIn(kLocationCases),
    [](const ::testing::TestParamInfo<LocationCase>& param) {
        return std::string(param.param.name);
    });

TEST(CacheFileLocation, RunningExecutableFollowsTheSameRule)
{
    const std::string dir = std::filesystem::canonical(HALVORAN_TEST_BINARY_DIR).string();
    const std::string found = LocateCacheFile();
    EXPECT_EQ(found, CacheFileFor(dir));
    EXPECT_EQ(g_strCachePath, found);
}

// The first write to the per-user file creates its folders, readable by the user alone; a
// missing folder anywhere else is not created (see MissingDirectoryIsFalse).
TEST(CacheFileLocation, FirstWriteCreatesTheConfigurationFolder)
{
    TempDir dir;
    const auto child = RunInChild([&] {
        ::umask(022);
        ::setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
        const std::string file = CacheFileFor(dir.Path("bin"));
        const auto wrote = WriteCacheSettings(CacheSettings { 0x7F000001, 0x7F000002, 700 }, file);
        return file + (wrote ? " wrote" : " " + wrote.error());
    });
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    EXPECT_EQ(child.output, dir.Path("config/halvoran/IP.cache") + " wrote");
    for (const char* folder : { "config", "config/halvoran" }) {
        struct stat info { };
        ASSERT_EQ(::stat(dir.Path(folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700U) << folder;
    }
    EXPECT_EQ(ReadFile(dir.Path("config/halvoran/IP.cache")),
        "[Halvoran]\nIpFrom=2130706433\nIpTo=2130706434\nTimeout=700\n");
}

struct SettingsCase {
    const char* name;
    std::optional<std::string> before;
    CacheSettings values;
    std::string after;
};

const SettingsCase kSettingsCases[] = {
    { "defaults_new_file", std::nullopt, CacheSettings {},
        "[Halvoran]\nIpFrom=-1062731775\nIpTo=-1062731521\nTimeout=5000\n" },
    { "extremes", std::nullopt, CacheSettings { 0, 0xFFFFFFFF, -1 },
        "[Halvoran]\nIpFrom=0\nIpTo=-1\nTimeout=-1\n" },
    { "sign_boundary", std::nullopt, CacheSettings { 0x7FFFFFFF, 0x80000000, 2147483647 },
        "[Halvoran]\nIpFrom=2147483647\nIpTo=-2147483648\nTimeout=2147483647\n" },
    { "host_list_kept_timeout_gained",
        "[IP-cache]\r\n1=10.0.0.1\r\n2=gateway\r\n[Halvoran]\r\nIpFrom=1\r\nIpTo=2\r\n",
        CacheSettings { 0x7F000001, 0x7F000009, 5000 },
        "[IP-cache]\r\n1=10.0.0.1\r\n2=gateway\r\n[Halvoran]\r\nIpFrom=2130706433\r\nIpTo="
        "2130706441\r\n"
        "Timeout=5000\r\n" },
    { "dotted_value_becomes_decimal", "[Halvoran]\nIpFrom=127.0.0.1\n",
        CacheSettings { 0x7F000001, 0x7F000002, 9 },
        "[Halvoran]\nIpFrom=2130706433\nIpTo=2130706434\nTimeout=9\n" },
};

// Failures name the row instead of dumping its bytes.
void PrintTo(const SettingsCase& row, std::ostream* out)
{
    *out << row.name;
}

class CacheSettingsWrite : public ::testing::TestWithParam<SettingsCase> { };

TEST_P(CacheSettingsWrite, WritesAndReadsBack)
{
    const SettingsCase& row = GetParam();
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    if (row.before)
        WriteFile(file, *row.before);
    EXPECT_TRUE(WriteCacheSettings(row.values, file));
    EXPECT_EQ(ReadFile(file), row.after);
    const CacheSettings back = ReadCacheSettings(file);
    EXPECT_EQ(back.ipFrom, row.values.ipFrom);
    EXPECT_EQ(back.ipTo, row.values.ipTo);
    EXPECT_EQ(back.timeout, row.values.timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheSettingsWrite, ::testing::ValuesIn(kSettingsCases),
    [](const ::testing::TestParamInfo<SettingsCase>& param) {
        return std::string(param.param.name);
    });

TEST(CacheSettingsWriteFailure, MissingDirectoryIsFalse)
{
    TempDir dir;
    const std::string file = dir.Path("gone/IP.cache");
    EXPECT_FALSE(WriteCacheSettings(CacheSettings {}, file));
    EXPECT_FALSE(WriteProfileNumber("Halvoran", "Timeout", 1, file));
    EXPECT_EQ(ReadFile(file), std::nullopt);
}

// A write that fails says which file and why, with the errno behind it.
TEST(CacheSettingsWriteFailure, SaysWhichFileAndWhy)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Path("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.Path("p").c_str(), 0644), 0);
    WriteFile(dir.Path("big"), "[Halvoran]\n");
    ASSERT_EQ(::truncate(dir.Path("big").c_str(), static_cast<off_t>(kMaxProfileFileBytes + 1)), 0);
    WriteFile(dir.Path("ok"), "[Halvoran]\n");
    const struct {
        const char* name;
        std::string file;
        const char* key;
        std::string reason;
        int code;
    } rows[] = {
        { "missing_folder", dir.Path("gone/IP.cache"), "Timeout", "No such file or directory",
            ENOENT },
        { "a_folder", dir.Path("d"), "Timeout", "Is a directory", EISDIR },
        { "a_pipe", dir.Path("p"), "Timeout", "Not a regular file", EINVAL },
        { "too_large", dir.Path("big"), "Timeout",
            "it is 67108865 bytes, more than the 67108864 (64 MiB) that are read", EFBIG },
        { "key_that_would_change_other_lines", dir.Path("ok"), "a=b",
            "the change cannot be made without changing how other lines read", EINVAL },
    };
    for (const auto& row : rows) {
        const auto wrote = WritePrivateProfileString("Halvoran", row.key, "1", row.file);
        ASSERT_FALSE(wrote) << row.name;
        EXPECT_EQ(wrote.error(), "cannot write '" + row.file + "': " + row.reason) << row.name;
        EXPECT_EQ(wrote.failure().code, row.code) << row.name;
    }
}

// What the window and the sweep see of a file: its settings, its count, its host list, its error.
std::string Observe(const std::string& file)
{
    const CacheSettings values = ReadCacheSettings(file);
    const auto hosts = ReadCacheHostList(file);
    const auto read = ReadFileText(file);
    char buffer[24];
    GetPrivateProfileString("IP-cache", "1", "(none)", buffer, sizeof buffer, file);
    return std::to_string(values.ipFrom) + " " + std::to_string(values.ipTo) + " "
        + std::to_string(values.timeout)
        + " count=" + std::to_string(CountProfileKeys("IP-cache", file))
        + " hosts=" + std::to_string(hosts ? hosts->size() : 0) + " first=" + buffer
        + " error=" + (read ? "" : read.error());
}

const std::string kDefaults = "3232235521 3232235775 5000 count=0 hosts=0 first=(none) error=";

TEST(CacheFileBadInput, RandomBytesGiveDefaultsAndSurviveAWrite)
{
    std::mt19937 random(20240611);
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, bytes);
    EXPECT_EQ(Observe(file), kDefaults);

    // A write adds its section at the end and keeps every random byte before it.
    EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "7", file));
    const auto after = ReadFile(file);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->substr(0, bytes.size()), bytes);
    EXPECT_EQ(ReadNumberSetting("Timeout", 0, file), 7);
}

TEST(CacheFileBadInput, RandomBytesAroundRealSections)
{
    // Random lines (no line breaks of their own) between real sections do not disturb them.
    std::mt19937 random(7);
    auto junk = [&random] {
        std::string line(200, 'x');
        for (char& c : line) {
            do
                c = static_cast<char>(random() & 0xFF);
            while (c == '\n' || c == '\r' || c == '=' || c == '[');
        }
        return line + "\n";
    };
    const std::string text = junk() + "[Halvoran]\n" + junk() + "Timeout=77\n" + junk()
        + "[IP-cache]\n" + junk() + "1=first\n" + junk() + "2=second\n" + junk();
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, text);
    EXPECT_EQ(Observe(file), "3232235521 3232235775 77 count=2 hosts=2 first=first error=");
}

TEST(CacheFileBadInput, ZeroBytes)
{
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, std::string(65536, '\0'));
    EXPECT_EQ(Observe(file), kDefaults);
    // A zero is an ordinary byte: after a header's last ']' it is ignored like any text, inside
    // a name it makes another name, and it cuts a value only where a buffer is read as a string.
    WriteFile(
        file, "[IP-cache]\n1=\0\n2=b\0c\n\0\0\0\n[Halvoran]\0\nTimeout=3\n[Halv\0oran]\nIpTo=1\n"s);
    EXPECT_EQ(Observe(file), "3232235521 3232235775 3 count=2 hosts=1 first= error=");
}

TEST(CacheFileBadInput, LineOfTenMegabytes)
{
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    const std::string huge(10 << 20, 'x');
    WriteFile(file, huge);
    EXPECT_EQ(Observe(file), kDefaults);

    WriteFile(file, "[IP-cache]\n1=" + huge + "\n2=b\n[Halvoran]\nTimeout=9\n");
    const auto hosts = ReadCacheHostList(file);
    ASSERT_TRUE(hosts) << hosts.error();
    ASSERT_EQ(hosts->size(), 2U);
    EXPECT_EQ((*hosts)[0].host, std::string(23, 'x'));
    EXPECT_EQ((*hosts)[1].host, "b");
    EXPECT_EQ(ReadNumberSetting("Timeout", 0, file), 9);
    std::string buffer(1 << 20, '#');
    EXPECT_EQ(GetPrivateProfileString("IP-cache", "1", "", buffer.data(), buffer.size(), file),
        buffer.size() - 1);
    EXPECT_EQ(buffer.find_first_not_of('x'), buffer.size() - 1);
}

// IPv6 literals in the host list: each is read whole, brackets and zone included, and a write
// of the settings leaves its line byte for byte. Cut at 23 characters, the long ones would be
// another address or none; names and dotted texts are still cut there.
TEST(CacheFileHostList, Ipv6LiteralsReadWholeAndKeptByWrites)
{
    const struct {
        const char* name;
        std::string entry;
        std::string read;
    } cases[] = {
        { "loopback", "::1", "::1" },
        { "brackets", "[fd00:a1::2]", "[fd00:a1::2]" },
        { "zone", "fe80::1%lo", "fe80::1%lo" },
        { "zone_in_brackets", "[fe80::1%eth0]", "[fe80::1%eth0]" },
        { "24_characters_another_address_if_cut", "fd00::a1:b2:c3:d4:e5:f67",
            "fd00::a1:b2:c3:d4:e5:f67" },
        { "written_out_in_full", "fd00:00a1:0000:0000:0000:0000:0000:0001",
            "fd00:00a1:0000:0000:0000:0000:0000:0001" },
        { "longest_with_zone", "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%abcdefghijklmno]",
            "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%abcdefghijklmno]" },
        { "past_the_longest_is_cut", std::string(70, ':'), std::string(63, ':') },
        { "name_still_cut_at_23", "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvw" },
        { "colon_after_23_is_a_name", std::string(23, 'n') + ":1", std::string(23, 'n') },
        { "zero_byte_ends_it", "fd00::a1:b2:c3:d4:e5:f67\0junk"s, "fd00::a1:b2:c3:d4:e5:f67" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.Path("IP.cache");
        const std::string text
            = "[IP-cache]\r\n1=" + c.entry + "\r\n2=gw\r\n[Halvoran]\r\nTimeout=7\r\n";
        WriteFile(file, text);
        const auto hosts = ReadCacheHostList(file);
        ASSERT_TRUE(hosts) << hosts.error();
        ASSERT_EQ(hosts->size(), 2U);
        EXPECT_EQ((*hosts)[0].key, 1);
        EXPECT_EQ((*hosts)[0].host, c.read);
        EXPECT_EQ((*hosts)[1].host, "gw");
        ASSERT_TRUE(WriteCacheSettings(CacheSettings { 0x7F000001, 0x7F000002, 9 }, file));
        EXPECT_EQ(ReadFile(file).value_or("").substr(0, text.find("[Halvoran]")),
            text.substr(0, text.find("[Halvoran]")));
        const auto again = ReadCacheHostList(file);
        ASSERT_TRUE(again) << again.error();
        ASSERT_EQ(again->size(), 2U);
        EXPECT_EQ((*again)[0].host, c.read);
    }
}

TEST(CacheFileBadInput, HundredThousandKeys)
{
    std::string text = "[Halvoran]\nTimeout=100\n[IP-cache]\n";
    for (int i = 1; i <= 100000; ++i)
        text += std::to_string(i) + "=10." + std::to_string(i / 65536) + "."
            + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + "\n";
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, text);
    EXPECT_EQ(CountProfileKeys("IP-cache", file), 100000);
    const auto read = ReadCacheHostList(file);
    ASSERT_TRUE(read) << read.error();
    const auto& hosts = *read;
    ASSERT_EQ(hosts.size(), 100000U);
    EXPECT_EQ(hosts[0].key, 1);
    EXPECT_EQ(hosts[0].host, "10.0.0.1");
    EXPECT_EQ(hosts[99999].key, 100000);
    EXPECT_EQ(hosts[99999].host, "10.1.134.160");
    EXPECT_EQ(GetProfileKeyNames("IP-cache", file).size(), 100000U);

    // The settings write changes one line of it.
    EXPECT_TRUE(WriteProfileNumber("Halvoran", "Timeout", 250, file));
    std::string expected = text;
    expected.replace(expected.find("Timeout=100"), 11, "Timeout=250");
    EXPECT_EQ(ReadFile(file), expected);
}

TEST(CacheFileBadInput, UnreadableFile)
{
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    const std::string text = "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n";
    WriteFile(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    const auto child = RunInChild(
        [&] {
            const bool wrote = WriteProfileNumber("Halvoran", "Timeout", 2, file).ok();
            return Observe(file) + (wrote ? " wrote" : " refused");
        },
        true);
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    EXPECT_EQ(child.output,
        "3232235521 3232235775 5000 count=0 hosts=0 first=(none) error=Permission denied refused");
    EXPECT_EQ(ReadFile(file), text);
}

TEST(CacheFileBadInput, NotAFile)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Path("d").c_str(), 0755), 0);
    EXPECT_EQ(Observe(dir.Path("d")),
        "3232235521 3232235775 5000 count=0 hosts=0 first=(none) error=Is a directory");
    // A pipe would block a plain reader forever.
    ASSERT_EQ(::mkfifo(dir.Path("p").c_str(), 0644), 0);
    EXPECT_EQ(Observe(dir.Path("p")),
        "3232235521 3232235775 5000 count=0 hosts=0 first=(none) error=Not a regular file");
    // A missing file is no error: it is simply not there yet.
    EXPECT_EQ(Observe(dir.Path("missing")), kDefaults);
    EXPECT_EQ(Observe(dir.Path("missing/deeper")), kDefaults);
}

struct BigFileCase {
    const char* name;
    uint64_t size; // a sparse file of this size, the real text at its start
    bool read;
};

const BigFileCase kBigFileCases[] = {
    { "at_the_bound", kMaxProfileFileBytes, true },
    { "a_byte_over_the_bound", kMaxProfileFileBytes + 1, false },
    { "one_gigabyte", uint64_t { 1 } << 30, false },
    { "four_gigabytes", uint64_t { 4 } << 30, false },
};

void PrintTo(const BigFileCase& row, std::ostream* out)
{
    *out << row.name;
}

// A "VmRSS:"-style figure of /proc/self/status in KiB, -1 when it cannot be read.
long StatusKib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::atol(line.c_str() + field.size());
    }
    return -1;
}

class CacheFileSize : public ::testing::TestWithParam<BigFileCase> { };

// A file past the bound is refused with its size, by the host list, the settings and a write
// alike, and is never read into memory: the peak memory of the process that tries stays far
// below the file's size (a generous bound, not a measurement).
TEST_P(CacheFileSize, RefusedPastTheBoundWithoutReadingIt)
{
    const BigFileCase& row = GetParam();
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    const std::string text = "[Halvoran]\nTimeout=77\n[IP-cache]\n1=a\n2=b\n";
    WriteFile(file, text);
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(row.size)), 0);
    struct stat before { };
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const auto child = RunInChild([&] {
        // The peak is counted from here: what the forked test program already holds (a sanitizer
        // keeps much of what earlier tests freed) is not the reader's.
        const long baseline = StatusKib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto hosts = ReadCacheHostList(file);
        const CacheSettings values = ReadCacheSettings(file);
        const auto wrote = WriteCacheSettings(CacheSettings { 1, 2, 3 }, file);
        const long grown = StatusKib("VmHWM:") - baseline;
        return std::string(hosts ? "hosts=" + std::to_string(hosts->size()) : hosts.error())
            + " timeout=" + std::to_string(values.timeout) + (wrote ? " wrote" : " refused")
            + " peak_kib=" + std::to_string(grown);
    });
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    const size_t peak = child.output.rfind(" peak_kib=");
    ASSERT_NE(peak, std::string::npos) << child.output;
    const std::string seen = child.output.substr(0, peak);
    const long peakKib = std::atol(child.output.c_str() + peak + 10);
    if (row.read) {
        EXPECT_EQ(seen, "hosts=2 timeout=77 wrote");
    } else {
        EXPECT_EQ(seen,
            "cannot read cache file '" + file + "': it is " + std::to_string(row.size)
                + " bytes, more than the 67108864 (64 MiB) that are read timeout=5000 refused");
        struct stat after { };
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    // A generous bound, not a measurement: a refused file is never read, so the process stays
    // below the size of the smallest refused file; one that is read holds it whole, twice over
    // while it is written (more under a sanitizer, which keeps freed memory for a while).
    const long bound = static_cast<long>((row.read ? 10 : 1) * kMaxProfileFileBytes / 1024);
    EXPECT_LT(peakKib, bound) << "peak " << peakKib << " KiB";
    EXPECT_EQ(dir.Names(), std::vector<std::string> { "IP.cache" });
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheFileSize, ::testing::ValuesIn(kBigFileCases),
    [](const ::testing::TestParamInfo<BigFileCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
} // namespace settings
