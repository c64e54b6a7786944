// Writing: the whole file text after one write, byte for byte; failures that must leave the old
// file whole; what a replacement keeps of the old file (permissions, owner, symbolic links).

#include "CacheFile.h"
#include "Profile.h"
#include "ProfileFile.h"
#include "SettingsTesting.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace settings {
namespace {

using test_files::ReadFile;
using test_files::RunInChild;
using test_files::TempDir;
using test_files::WriteFile;

// Where the write happens.
enum class Place {
    Plain,
    ReadOnlyDirectory, // directory 0555, file 0666, written by an unprivileged process
    UnreadableFile, // directory 0777, file 0200, written by an unprivileged process
    ReadOnlyFile, // directory 0777, file 0444, written by an unprivileged process
    OtherUsersFile, // directory 0777, file 0644 of root, written by an unprivileged process
    MissingDirectory, // the file's directory does not exist
};

// Modes for the places written by an unprivileged process; nullopt for the others.
struct Modes {
    mode_t directory;
    mode_t file;
};
// The result also decides how a row is run: with modes the write happens in a child without
// privileges, with nullopt in the test's own process. There is no default label, so a compiler can
// warn when a new Place is not listed.
std::optional<Modes> UnprivilegedModes(Place place)
{
    switch (place) {
    case Place::ReadOnlyDirectory:
        return Modes { 0555, 0666 };
    case Place::UnreadableFile:
        return Modes { 0777, 0200 };
    case Place::ReadOnlyFile:
        return Modes { 0777, 0444 };
    case Place::OtherUsersFile:
        return Modes { 0777, 0644 };
    case Place::Plain:
    case Place::MissingDirectory:
        break;
    }
    return std::nullopt;
}

// One row: the file before, one write, and what must be returned and found afterwards. A missing
// file and an empty one are different values here, nullopt and "". place stands last and has a
// default, so a row with an ordinary file and directory leaves it out.
struct WriteCase {
    const char* name;
    std::optional<std::string> before; // nullopt: no file
    const char* section;
    const char* key;
    const char* value;
    bool ok;
    std::optional<std::string> after; // nullopt: still no file
    Place place = Place::Plain;
};

// [Halvoran] stands in the middle, and its only key is followed by lines that are neither keys nor
// headers, so a new key has several places it could go. A row below expects Timeout=5000 right
// after IpFrom=1, not after the comment or the blank line. Each line ends in CRLF, and added lines
// must do the same.
const std::string kHandKept = "; hosts and settings, kept by hand\r\n"
                              "[IP-cache]\r\n"
                              "1=router ; the one upstairs\r\n"
                              "\r\n"
                              "[Halvoran]\r\n"
                              "IpFrom=1\r\n"
                              "  odd line without equals\r\n"
                              "; trailing comment\r\n"
                              "\r\n"
                              "[Other]\r\n"
                              "x=y\r\n";

// The rows fix the rules of an edit. A replaced value keeps the spelling and indent of its key but
// loses the spaces around the equals sign and after the value: "  ipto = 2 " becomes "  ipto=3". A
// new key goes behind the section's last key line, or right behind the header if there is none. Of
// duplicates, the first is edited. Added lines take the file's own line ending, and an
// unterminated last line gets one only when something is added behind it.
const WriteCase kWriteCases[] = {
    { "replace_value", "[Halvoran]\nIpFrom=1\nIpTo=2\n", "Halvoran", "IpTo", "3", true,
        "[Halvoran]\nIpFrom=1\nIpTo=3\n" },
    { "replace_keeps_spelling_and_indent", "[halvoran]\n  ipto = 2 \nx=1\n", "Halvoran", "IpTo",
        "3", true, "[halvoran]\n  ipto=3\nx=1\n" },
    { "replace_longer_and_shorter", "[S]\nk=123456789\nz=1\n", "S", "k", "7", true,
        "[S]\nk=7\nz=1\n" },
    { "replace_first_duplicate", "[Halvoran]\nTimeout=1\nTimeout=2\n", "Halvoran", "Timeout", "9",
        true, "[Halvoran]\nTimeout=9\nTimeout=2\n" },
    { "replace_keeps_crlf", "[Halvoran]\r\nTimeout=1\r\nIpTo=2\r\n", "Halvoran", "Timeout", "5000",
        true, "[Halvoran]\r\nTimeout=5000\r\nIpTo=2\r\n" },
    { "replace_unterminated_last_line", "[Halvoran]\nTimeout=1", "Halvoran", "Timeout", "2", true,
        "[Halvoran]\nTimeout=2" },
    { "replace_after_byte_order_mark", "\xEF\xBB\xBF[Halvoran]\nTimeout=1\n", "Halvoran", "Timeout",
        "2", true, "\xEF\xBB\xBF[Halvoran]\nTimeout=2\n" },
    { "new_key_in_middle_section_crlf_comments", kHandKept, "Halvoran", "Timeout", "5000", true,
        "; hosts and settings, kept by hand\r\n"
        "[IP-cache]\r\n"
        "1=router ; the one upstairs\r\n"
        "\r\n"
        "[Halvoran]\r\n"
        "IpFrom=1\r\n"
        "Timeout=5000\r\n"
        "  odd line without equals\r\n"
        "; trailing comment\r\n"
        "\r\n"
        "[Other]\r\n"
        "x=y\r\n" },
    { "new_section_at_end_crlf", kHandKept, "New", "k", "v", true, kHandKept + "[New]\r\nk=v\r\n" },
    { "new_section_at_end", "[IP-cache]\n1=a\n", "Halvoran", "IpFrom", "-1062731775", true,
        "[IP-cache]\n1=a\n[Halvoran]\nIpFrom=-1062731775\n" },
    { "new_section_unterminated_file", "[IP-cache]\n1=a", "Halvoran", "IpFrom", "5", true,
        "[IP-cache]\n1=a\n[Halvoran]\nIpFrom=5\n" },
    { "new_section_cr_file", "[IP-cache]\r1=a\r", "Halvoran", "IpFrom", "5", true,
        "[IP-cache]\r1=a\r[Halvoran]\rIpFrom=5\r" },
    { "new_key_unterminated_last_line", "[Halvoran]\nIpFrom=1", "Halvoran", "IpTo", "2", true,
        "[Halvoran]\nIpFrom=1\nIpTo=2\n" },
    { "new_key_in_section_without_keys", "[Halvoran]\n; nothing yet\n[IP-cache]\n1=a\n", "Halvoran",
        "IpTo", "2", true, "[Halvoran]\nIpTo=2\n; nothing yet\n[IP-cache]\n1=a\n" },
    { "new_key_header_is_last_line", "[IP-cache]\n1=a\n[Halvoran]", "Halvoran", "IpTo", "2", true,
        "[IP-cache]\n1=a\n[Halvoran]\nIpTo=2\n" },
    { "new_key_goes_to_first_duplicate_section", "[Halvoran]\nIpFrom=1\n[X]\n[halvoran]\nIpTo=2\n",
        "Halvoran", "IpTo", "3", true, "[Halvoran]\nIpFrom=1\nIpTo=3\n[X]\n[halvoran]\nIpTo=2\n" },
    { "odd_lines_kept", "junk before\n[Halvoran\n=\n[Halvoran]\n  weird = \"q\"  \n\x01\x02\n",
        "Halvoran", "Timeout", "1", true,
        "junk before\n[Halvoran\n=\n[Halvoran]\n  weird = \"q\"  \nTimeout=1\n\x01\x02\n" },
    { "zero_bytes_kept", "[IP-cache]\n1=a\0b\n[Halvoran]\n"s, "Halvoran", "Timeout", "1", true,
        "[IP-cache]\n1=a\0b\n[Halvoran]\nTimeout=1\n"s },
    { "missing_file_created", std::nullopt, "Halvoran", "IpFrom", "-1062731775", true,
        "[Halvoran]\nIpFrom=-1062731775\n" },
    { "empty_file", "", "Halvoran", "IpFrom", "5", true, "[Halvoran]\nIpFrom=5\n" },
    { "byte_order_mark_only", "\xEF\xBB\xBF", "Halvoran", "IpFrom", "5", true,
        "\xEF\xBB\xBF[Halvoran]\nIpFrom=5\n" },
    { "unchanged_value", "[Halvoran]\nTimeout=5000\n", "Halvoran", "Timeout", "5000", true,
        "[Halvoran]\nTimeout=5000\n" },
    { "empty_value", "[S]\nk=1\n", "S", "k", "", true, "[S]\nk=\n" },

    // Writes that would change how other keys read are refused and change nothing.
    { "value_with_line_break_refused", "[Halvoran]\nIpFrom=1\n", "Halvoran", "IpFrom",
        "2\n[IP-cache]\n1=x", false, "[Halvoran]\nIpFrom=1\n" },
    { "key_with_line_break_refused", "[S]\n", "S", "a\rb", "1", false, "[S]\n" },
    { "section_with_line_break_refused", std::nullopt, "S\nT", "k", "1", false, std::nullopt },
    { "key_with_equals_refused", "[S]\n", "S", "a=b", "1", false, "[S]\n" },
    { "key_like_a_header_refused", "[S]\n", "S", "[T]", "1", false, "[S]\n" },
    { "empty_key_refused", "[S]\n", "S", "", "1", false, "[S]\n" },
    { "untrimmed_section_refused", "[S]\n", " S", "k", "1", false, "[S]\n" },

    // Failures of the file system: false and nothing changed.
    // The directory allows no temporary file but the file may be written: written in place.
    { "read_only_directory_writable_file", "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n", "Halvoran",
        "Timeout", "2000", true, "[Halvoran]\nTimeout=2000\n[IP-cache]\n1=a\n",
        Place::ReadOnlyDirectory },
    { "read_only_directory_shorter_text", "[Halvoran]\nTimeout=12345\n[IP-cache]\n1=a\n",
        "Halvoran", "Timeout", "7", true, "[Halvoran]\nTimeout=7\n[IP-cache]\n1=a\n",
        Place::ReadOnlyDirectory },
    { "read_only_directory_new_file", std::nullopt, "Halvoran", "Timeout", "2", false, std::nullopt,
        Place::ReadOnlyDirectory },
    { "unreadable_file_not_replaced", "[IP-cache]\n1=a\n", "Halvoran", "Timeout", "2", false,
        "[IP-cache]\n1=a\n", Place::UnreadableFile },
    // The directory would allow the rename, but the file itself may not be written.
    { "read_only_file_not_replaced", "[IP-cache]\n1=a\n", "Halvoran", "Timeout", "2", false,
        "[IP-cache]\n1=a\n", Place::ReadOnlyFile },
    { "other_users_file_not_replaced", "[IP-cache]\n1=a\n", "Halvoran", "Timeout", "2", false,
        "[IP-cache]\n1=a\n", Place::OtherUsersFile },
    { "missing_directory", std::nullopt, "Halvoran", "Timeout", "2", false, std::nullopt,
        Place::MissingDirectory },
};

// Failures name the row instead of dumping its bytes.
void PrintTo(const WriteCase& row, std::ostream* out)
{
    *out << row.name;
}

class ProfileWrite : public ::testing::TestWithParam<WriteCase> { };

TEST_P(ProfileWrite, LeavesExpectedText)
{
    const WriteCase& row = GetParam();
    // Without root, the file made below would belong to the writer itself, and its mode 0644 would
    // then allow the write that the row expects to be refused.
    if (row.place == Place::OtherUsersFile && ::geteuid() != 0)
        GTEST_SKIP() << "the file belongs to the test's own user unless the test runs as root";
    TempDir dir;
    const std::string sub = dir.Path(row.place == Place::MissingDirectory ? "missing" : "files");
    const std::string file = sub + "/IP.cache";
    if (row.place != Place::MissingDirectory) {
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    }
    if (row.before)
        WriteFile(file, *row.before);

    bool ok = false;
    // The modes are set only after the file has been written, since a directory of 0555 would stop
    // the test's own set-up when it does not run as root.
    if (const auto modes = UnprivilegedModes(row.place)) {
        if (row.before) {
            ASSERT_EQ(::chmod(file.c_str(), modes->file), 0);
        }
        // The directory goes back to 0755 once the child has ended, because an ordinary user
        // cannot remove entries from a 0555 directory and TempDir could not clear up.
        ASSERT_EQ(::chmod(sub.c_str(), modes->directory), 0);
        // A child does the write because a process that has given up root for good cannot take it
        // back. The result of the write comes back as text; the exit code only tells whether the
        // child got that far.
        const auto child = RunInChild(
            [&] {
                return WritePrivateProfileString(row.section, row.key, row.value, file) ? "true"s
                                                                                        : "false"s;
            },
            true);
        ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
        ok = child.output == "true";
        ::chmod(sub.c_str(), 0755);
    } else {
        ok = WritePrivateProfileString(row.section, row.key, row.value, file).ok();
    }
    EXPECT_EQ(ok, row.ok);
    // Both sides are optionals, so a file that was created empty does not pass for no file.
    EXPECT_EQ(ReadFile(file), row.after);
    // Nothing is left beside the file: no temporary file survives a write, failed or not.
    if (row.place != Place::MissingDirectory) {
        // At most one name is expected, so the order in which the iterator gives the entries does
        // not matter. The missing directory is left out because iterating over it would throw.
        std::vector<std::string> expected;
        if (row.after)
            expected.push_back("IP.cache");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(sub))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, expected);
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, ::testing::ValuesIn(kWriteCases),
    [](const ::testing::TestParamInfo<WriteCase>& param) { return std::string(param.param.name); });

// A file of some size with a hand-kept host list, to be damaged if a write went wrong.
std::string HostListFile(int hosts)
{
    // The setting stands before the hosts, so a text cut off part way would lose hosts from its
    // end. With hosts = 2 the list is 1=host-1.example.test and 2=host-2.example.test, each on its
    // own line.
    std::string text = "; my hosts\n[Halvoran]\nTimeout=1\n[IP-cache]\n";
    for (int i = 1; i <= hosts; ++i)
        text += std::to_string(i) + "=host-" + std::to_string(i) + ".example.test\n";
    return text;
}

TEST(ProfileWriteFailure, DiskFullPartWayLeavesOldFileWhole)
{
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    // The text must be longer than the 16384 bytes allowed below, or the write would succeed and
    // the test would show nothing.
    const std::string before = HostListFile(3000); // about 80 KiB
    WriteFile(file, before);
    // The file size limit stands in for a full disk: the temporary file's writes stop with EFBIG
    // after 16 KiB, part way through the new text.
    const auto child = RunInChild([&] {
        // By default SIGXFSZ ends the process at the limit. When it is ignored, write returns an
        // error instead, and the writer can still remove its temporary file and return false.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the calling process, so setting it in the child leaves the test's
        // own process alone. It applies to files and not to pipes, so the answer still gets
        // through.
        const rlimit limit { 16384, 16384 };
        // This text differs from "false", so a limit that could not be set is not taken for the
        // expected failure.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return "setrlimit failed"s;
        return WritePrivateProfileString("Halvoran", "Timeout", "2", file) ? "true"s : "false"s;
    });
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    EXPECT_EQ(child.output, "false");
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(dir.Names(), std::vector<std::string> { "IP.cache" });
}

TEST(ProfileWriteFailure, KilledBeforeRenameLeavesOldFileWhole)
{
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    const std::string before = HostListFile(500);
    WriteFile(file, before);
    const auto child = RunInChild([&] {
        // SIGKILL cannot be caught, so none of the writer's clean-up runs. The hook is set in the
        // child's copy of the program only, and the later write in this process does not meet it.
        test_hooks::SetBeforeRenameHookForTesting([] { std::raise(SIGKILL); });
        static_cast<void>(WritePrivateProfileString("Halvoran", "Timeout", "2", file));
        // Reached only if the hook was not called; the child then exits with 0 and the status
        // check below fails.
        return "not killed"s;
    });
    // RunInChild has already waited for the child, so its process id no longer belongs even to an
    // ended process that is still to be collected. The later write can therefore find that the
    // writer is gone.
    ASSERT_EQ(test_files::DescribeStatus(child.status), "signal 9");
    EXPECT_EQ(ReadFile(file), before);

    // The killed write had the whole new text on disk beside the old file before the rename.
    std::string expected = before;
    // Both texts are nine characters long, and the first match is the setting itself because it
    // stands before the host list.
    expected.replace(expected.find("Timeout=1"), 9, "Timeout=2");
    const auto names = dir.Names();
    ASSERT_EQ(names.size(), 2U);
    const std::string& temporary = names[0] == "IP.cache" ? names[1] : names[0];
    EXPECT_EQ(ReadFile(dir.Path(temporary)), expected);

    // A later write is not put off by the left-over file, and removes it: its writer is gone.
    EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "2", file));
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_EQ(dir.Names(), std::vector<std::string> { "IP.cache" });
}

TEST(ProfileWriteFailure, LeftoversOfAProcessWithOurIdAreSteppedOver)
{
    // A killed writer whose process id this process now has left temporary files under the names
    // this process would pick first.
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, "[Halvoran]\nTimeout=1\n");
    std::vector<std::string> expected { "IP.cache" };
    // The names run from .0.tmp to .9.tmp and carry the id of a living process, so they must stay,
    // unlike those of a dead writer. The write has to find a name that is not taken and must not
    // overwrite one of these.
    for (int i = 0; i < 10; ++i) {
        const std::string name
            = "IP.cache." + std::to_string(::getpid()) + "." + std::to_string(i) + ".tmp";
        WriteFile(dir.Path(name), "left over");
        expected.push_back(name);
    }
    // Names() returns sorted names, so these are sorted too. The number has a single digit, so the
    // name with 9 comes last and is the one read back at the end.
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "2", file));
    EXPECT_EQ(ReadFile(file), "[Halvoran]\nTimeout=2\n");
    EXPECT_EQ(dir.Names(), expected);
    EXPECT_EQ(ReadFile(dir.Path(expected.back())), "left over");
}

// Gives the permission, set-id and sticky bits without the file type, and follows links. A path
// that cannot be examined gives 0, which is no mode these tests expect.
mode_t ModeOf(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

TEST(ProfileWriteReplacement, KeepsPermissionBits)
{
    // Under a umask of 022 a new file would get 0644, so modes such as 0600, 0604 and 0755 show
    // that the bits come from the old file.
    for (const mode_t mode : { 0600, 0640, 0644, 0604, 0444, 0755 }) {
        TempDir dir;
        const std::string file = dir.Path("IP.cache");
        WriteFile(file, "[Halvoran]\nTimeout=1\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "2", file))
            << std::oct << mode;
        EXPECT_EQ(ModeOf(file), mode) << std::oct << mode;
        EXPECT_EQ(ReadFile(file), "[Halvoran]\nTimeout=2\n") << std::oct << mode;
    }
}

TEST(ProfileWriteReplacement, NewFileTakesUmask)
{
    // The expected mode is 0666 without the masked bits: 022 gives 0644, 077 gives 0600 and 002
    // gives 0664.
    for (const mode_t mask : { 022, 077, 002 }) {
        TempDir dir;
        const std::string file = dir.Path("IP.cache");
        // The umask belongs to the whole process. It is put back before the checks, with the
        // result kept in ok until then, so that later files are not affected.
        const mode_t old = ::umask(mask);
        const bool ok = WritePrivateProfileString("Halvoran", "Timeout", "2", file).ok();
        ::umask(old);
        EXPECT_TRUE(ok);
        EXPECT_EQ(ModeOf(file), 0666 & ~mask) << std::oct << mask;
    }
}

TEST(ProfileWriteReplacement, KeepsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, "[Halvoran]\nTimeout=1\n");
    // Root does the write below, so a new file put in place of this one would belong to root
    // unless owner and group were carried over.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "2", file));
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534U);
    EXPECT_EQ(info.st_gid, 65534U);
}

// lstat looks at the link itself, so this also works for a dangling link and for a loop, where
// stat fails. A missing path gives false.
bool IsLink(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(ProfileWriteReplacement, FollowsSymbolicLinks)
{
    struct Case {
        const char* name;
        const char* linkTarget; // as stored in the link, relative to the directory
        const char* realFile; // where the text must end up
        bool exists;
    };
    // In the chain, IP.cache points to second and second to real.ini. A writer that followed only
    // one step would put its text in place of second, and real.ini would still hold Timeout=1.
    const Case cases[] = {
        { "relative", "real.ini", "real.ini", true },
        { "into_subdirectory", "sub/real.ini", "sub/real.ini", true },
        { "dangling_creates_target", "new.ini", "new.ini", false },
        { "chain", "second", "real.ini", true },
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Link targets are relative to the directory of the link, not to the test's working
        // directory, so new.ini must appear beside IP.cache.
        ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0755), 0);
        const std::string real = dir.Path(c.realFile);
        if (c.exists)
            WriteFile(real, "[Halvoran]\nTimeout=1\n");
        if (std::string(c.linkTarget) == "second") {
            ASSERT_EQ(::symlink("real.ini", dir.Path("second").c_str()), 0);
        }
        const std::string link = dir.Path("IP.cache");
        ASSERT_EQ(::symlink(c.linkTarget, link.c_str()), 0);

        EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "2", link)) << c.name;
        // A rename onto the link's own path would put a plain file there and leave the real file
        // as it was.
        EXPECT_TRUE(IsLink(link)) << c.name;
        EXPECT_EQ(ReadFile(real), "[Halvoran]\nTimeout=2\n") << c.name;
        EXPECT_EQ(ReadNumberSetting("Timeout", 0, link), 2) << c.name;
    }
}

TEST(ProfileWriteReplacement, RefusesWhatIsNoFile)
{
    TempDir dir;
    // A link loop, a directory and a pipe where the file should be: false, and nothing replaced.
    ASSERT_EQ(::symlink("b", dir.Path("a").c_str()), 0);
    ASSERT_EQ(::symlink("a", dir.Path("b").c_str()), 0);
    EXPECT_FALSE(WritePrivateProfileString("Halvoran", "Timeout", "2", dir.Path("a")));
    ASSERT_EQ(::mkdir(dir.Path("d").c_str(), 0755), 0);
    EXPECT_FALSE(WritePrivateProfileString("Halvoran", "Timeout", "2", dir.Path("d")));
    // Opening a pipe can block until another process opens the other end. None does here, so the
    // write must return without waiting for one.
    ASSERT_EQ(::mkfifo(dir.Path("p").c_str(), 0644), 0);
    EXPECT_FALSE(WritePrivateProfileString("Halvoran", "Timeout", "2", dir.Path("p")));
    EXPECT_TRUE(IsLink(dir.Path("a")));
    struct stat info { };
    ASSERT_EQ(::stat(dir.Path("p").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // A fifth name would be a temporary file left by one of the refused writes.
    EXPECT_EQ(dir.Names(), (std::vector<std::string> { "a", "b", "d", "p" }));
}

} // namespace
} // namespace settings
