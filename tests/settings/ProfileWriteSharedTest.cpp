// Writing a file that others write too: links planted by other users, a file of another user that
// this one may write, another writer holding the lock, a change between the read and the rename,
// the three settings in one change, and temporary files of writers that died.

#include "CacheFile.h"
#include "Profile.h"
#include "ProfileFile.h"
#include "SettingsTesting.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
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

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;

struct LinkCase {
    const char* name;
    uid_t directoryOwner; // of the directory the link sits in (mode 0777)
    uid_t linkOwner;
    bool unprivilegedWriter; // written by user nobody instead of root
    bool followed;
};

const LinkCase kLinkCases[] = {
    // Anyone may write the directory; a link of someone else steers no write of root's.
    { "others_link_in_roots_directory", kRoot, kNobody, false, false },
    { "others_link_in_third_users_directory", 1234, kNobody, false, false },
    { "own_link", kRoot, kRoot, false, true },
    { "link_of_the_directorys_owner", kNobody, kNobody, false, true },
    { "directory_owners_link_for_another_user", kRoot, kRoot, true, true },
    { "others_link_for_an_unprivileged_writer", kRoot, 1234, true, false },
};

void PrintTo(const LinkCase& row, std::ostream* out)
{
    *out << row.name;
}

class SymbolicLinkOwner : public ::testing::TestWithParam<LinkCase> { };

TEST_P(SymbolicLinkOwner, FollowedOnlyWhenTrusted)
{
    const LinkCase& row = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of other users can only be made by root";
    TempDir dir;
    const std::string victim = dir.Path("victim.ini");
    const std::string before = "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n";
    WriteFile(victim, before);
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    const std::string shared = dir.Path("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chown(shared.c_str(), row.directoryOwner, row.directoryOwner), 0);
    const std::string link = shared + "/IP.cache";
    ASSERT_EQ(::symlink("../victim.ini", link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), row.linkOwner, row.linkOwner), 0);

    const auto child = RunInChild(
        [&] {
            return WritePrivateProfileString("Halvoran", "Timeout", "2", link) ? "true"s : "false"s;
        },
        row.unprivilegedWriter);
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    EXPECT_EQ(child.output, row.followed ? "true" : "false");
    EXPECT_EQ(ReadFile(victim), row.followed ? "[Halvoran]\nTimeout=2\n[IP-cache]\n1=a\n" : before);
    // The link itself is never replaced by a file, followed or not.
    struct stat info { };
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(dir.Names(), (std::vector<std::string> { "shared", "victim.ini" }));
}

INSTANTIATE_TEST_SUITE_P(Cases, SymbolicLinkOwner, ::testing::ValuesIn(kLinkCases),
    [](const ::testing::TestParamInfo<LinkCase>& param) { return std::string(param.param.name); });

TEST(SharedFile, WritableFileOfAnotherUserKeepsItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the file belongs to the test's own user unless the test runs as root";
    // Root's file that everyone may write, in a directory everyone may write: a replacement made
    // by user nobody would belong to nobody. It is written in place instead.
    TempDir dir;
    const std::string sub = dir.Path("files");
    ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
    const std::string file = sub + "/IP.cache";
    WriteFile(file, "[Halvoran]\nTimeout=1000\n[IP-cache]\n1=a\n");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const auto child = RunInChild(
        [&] {
            return WritePrivateProfileString("Halvoran", "Timeout", "2", file) ? "true"s : "false"s;
        },
        true);
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    EXPECT_EQ(child.output, "true");
    EXPECT_EQ(ReadFile(file), "[Halvoran]\nTimeout=2\n[IP-cache]\n1=a\n");
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kRoot);
    EXPECT_EQ(info.st_mode & 07777, 0666U);
    EXPECT_EQ(dir.Names(), std::vector<std::string> { "files" });
}

TEST(SharedFile, WriterWaitsForTheLockOfAnotherWriter)
{
    // This process stands for another writer of ours between its read and its rename: it holds
    // the lock, and adds a line meanwhile. The second writer waits, then edits the text with that
    // line in it.
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n");
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(held); // the lock belongs to the other writer only
        ::_exit(WritePrivateProfileString("Halvoran", "Timeout", "2", file) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(file), "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n")
        << "written while the lock was held";
    {
        const int append = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(append, 0);
        ASSERT_EQ(::write(append, "2=b\n", 4), 4);
        ::close(append);
    }
    ::close(held);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_EQ(test_files::DescribeStatus(status), "exit 0");
    EXPECT_EQ(ReadFile(file), "[Halvoran]\nTimeout=2\n[IP-cache]\n1=a\n2=b\n");
}

// Set by the tests below for the before-rename hook.
std::string g_hookFile;
std::atomic<int> g_hookCalls { 0 };

// What a script does to the file between the writer's read and its rename (the first time only).
enum class Meddling {
    AppendLine, // echo "3=c" >> IP.cache
    EditInPlace, // an editor that saves into the same file: "1=a" becomes "1=z"
};
Meddling g_meddling = Meddling::AppendLine;

void MeddleOnceBeforeRename()
{
    if (g_hookCalls.fetch_add(1) != 0)
        return;
    const int fd = ::open(g_hookFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string text(4096, '\0');
    text.resize(
        static_cast<size_t>(std::max<ssize_t>(::pread(fd, text.data(), text.size(), 0), 0)));
    if (g_meddling == Meddling::AppendLine) {
        [[maybe_unused]] const ssize_t ignored
            = ::pwrite(fd, "3=c\n", 4, static_cast<off_t>(text.size()));
    } else {
        [[maybe_unused]] const ssize_t ignored
            = ::pwrite(fd, "1=z", 3, static_cast<off_t>(text.find("1=a")));
    }
    ::close(fd);
}

void CountBeforeRename()
{
    g_hookCalls.fetch_add(1);
}

// Clears the hook on every way out of a test.
struct HookGuard final {
    explicit HookGuard(void (*hook)(), const std::string& file)
    {
        g_hookFile = file;
        g_hookCalls = 0;
        test_hooks::SetBeforeRenameHookForTesting(hook);
    }
    ~HookGuard() { test_hooks::SetBeforeRenameHookForTesting(nullptr); }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;
};

TEST(SharedFile, ChangeAfterTheReadIsKept)
{
    // A script changes the file after the writer read it and before the rename. Lines added at the
    // end that the edit leaves as they are join the new file at once; any other change makes the
    // writer read and edit the file again (a second round: the hook runs twice).
    struct Case {
        const char* name;
        Meddling meddling;
        std::string before;
        std::string after;
        int rounds;
    };
    const Case cases[] = {
        { "line_appended", Meddling::AppendLine, "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n2=b\n",
            "[Halvoran]\nTimeout=5000\n[IP-cache]\n1=a\n2=b\n3=c\n", 1 },
        // The edit adds its section at the end: the line must go before it, into the host list.
        { "line_appended_before_a_new_section", Meddling::AppendLine, "[IP-cache]\n1=a\n2=b\n",
            "[IP-cache]\n1=a\n2=b\n3=c\n[Halvoran]\nTimeout=5000\n", 2 },
        { "line_edited_in_place", Meddling::EditInPlace,
            "[Halvoran]\nTimeout=1\n[IP-cache]\n1=a\n2=b\n",
            "[Halvoran]\nTimeout=5000\n[IP-cache]\n1=z\n2=b\n", 2 },
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string file = dir.Path("IP.cache");
        WriteFile(file, c.before);
        g_meddling = c.meddling;
        const HookGuard hook(MeddleOnceBeforeRename, file);
        EXPECT_TRUE(WriteProfileNumber("Halvoran", "Timeout", 5000, file)) << c.name;
        EXPECT_EQ(ReadFile(file), c.after) << c.name;
        EXPECT_EQ(g_hookCalls.load(), c.rounds) << c.name;
        EXPECT_EQ(dir.Names(), std::vector<std::string> { "IP.cache" }) << c.name;
    }
}

TEST(SharedFile, ThreeSettingsInOneReplacement)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;
        int replacements;
    };
    const Case cases[] = {
        { "new_file", std::nullopt, 1 },
        { "all_three_change", "[Halvoran]\nIpFrom=1\nIpTo=2\nTimeout=3\n[IP-cache]\n1=a\n", 1 },
        { "keys_missing", "[IP-cache]\n1=a\n", 1 },
        { "nothing_changes", "[Halvoran]\nIpFrom=167772161\nIpTo=167772162\nTimeout=5000\n", 0 },
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string file = dir.Path("IP.cache");
        if (c.before)
            WriteFile(file, *c.before);
        const HookGuard hook(CountBeforeRename, file);
        EXPECT_TRUE(WriteCacheSettings(CacheSettings { 0x0A000001, 0x0A000002, 5000 }, file))
            << c.name;
        EXPECT_EQ(g_hookCalls.load(), c.replacements) << c.name;
        const CacheSettings read = ReadCacheSettings(file);
        EXPECT_EQ(read.ipFrom, 0x0A000001U) << c.name;
        EXPECT_EQ(read.ipTo, 0x0A000002U) << c.name;
        EXPECT_EQ(read.timeout, 5000) << c.name;
    }
}

// A process id that is not in use: a child that has ended and been waited for.
pid_t DeadProcessId()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SharedFile, LeftoversOfDeadWritersAreRemoved)
{
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    WriteFile(file, "[Halvoran]\nTimeout=1\n");
    const std::string dead = std::to_string(DeadProcessId());
    const std::string alive = std::to_string(::getppid()); // a process that outlives the test
    struct Name {
        std::string name;
        bool removed;
    };
    const Name names[] = {
        { "IP.cache." + dead + ".0.tmp", true },
        { "IP.cache." + dead + ".17.tmp", true },
        { "IP.cache." + alive + ".0.tmp", false }, // perhaps a write under way
        { "IP.cache." + dead + ".tmp", false }, // not a name a writer makes
        { "IP.cache." + dead + ".x.tmp", false },
        { "IP.cache." + dead + ".0.tmp.keep", false },
        { "Other.cache." + dead + ".0.tmp", false }, // a temporary file of another file
        { "IP.cache.old", false },
    };
    std::vector<std::string> expected { "IP.cache" };
    for (const Name& name : names) {
        WriteFile(dir.Path(name.name), "left over");
        if (!name.removed)
            expected.push_back(name.name);
    }
    // A directory of the same kind of name is not the writer's file either.
    ASSERT_EQ(::mkdir(dir.Path("IP.cache." + dead + ".1.tmp").c_str(), 0755), 0);
    expected.push_back("IP.cache." + dead + ".1.tmp");
    std::sort(expected.begin(), expected.end());

    EXPECT_TRUE(WritePrivateProfileString("Halvoran", "Timeout", "2", file));
    EXPECT_EQ(ReadFile(file), "[Halvoran]\nTimeout=2\n");
    EXPECT_EQ(dir.Names(), expected);
}

} // namespace
} // namespace settings
