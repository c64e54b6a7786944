// Writing a file in place (its directory may not be written) on a file system that is full: a
// write that fails leaves the old text whole, and one that needs no new room goes through. The
// file system is a small tmpfs mounted in a mount namespace of the test's own, filled up by a
// filler file, so nothing outside the test is touched.

#include "Profile.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace settings {
namespace {

using test_files::ReadFile;
using test_files::RunInChild;
using test_files::TempDir;

constexpr uid_t kNobody = 65534;
constexpr size_t kPage = 4096; // tmpfs gives room in pages

// A cache file of exactly `size` bytes whose last line is the host line that a cut would hurt.
std::string CacheText(const std::string& timeout, size_t size)
{
    const std::string head = "[Halvoran]\nTimeout=" + timeout + "\n[IP-cache]\n1=gateway\n; ";
    const std::string tail = "\n327=printer-3\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct FullDiskCase {
    const char* name;
    size_t size; // of the file before the write
    std::string before; // its Timeout
    std::string after; // the Timeout written
    size_t freePages; // room left on the file system when the write starts
    bool written;
};

const FullDiskCase kFullDiskCases[] = {
    // The new text needs one more page than the file has: refused, and the old text stays.
    { "grows_past_its_last_page_on_a_full_disk", kPage - 6, "1", "123456789", 0, false },
    { "grows_by_pages_on_a_full_disk", kPage - 6, "1", std::string(3 * kPage, '7'), 2, false },
    // Room in the last page, or on the file system: written.
    { "grows_within_its_last_page_on_a_full_disk", kPage - 100, "1", "123456789", 0, true },
    { "grows_past_its_last_page_with_room_left", kPage - 6, "1", "123456789", 1, true },
    // Overwriting and cutting short need no room.
    { "shrinks_on_a_full_disk", kPage + 10, "123456789", "1", 0, true },
    { "same_size_on_a_full_disk", kPage - 6, "111111111", "222222222", 0, true },
};

void PrintTo(const FullDiskCase& row, std::ostream* out)
{
    *out << row.name;
}

// Fills the file system of `dir` with a file of its own, then frees `pages` pages of it.
bool FillUp(const std::string& dir, size_t pages)
{
    const std::string filler = dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(kPage, 'f');
    off_t size = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        size += n;
    }
    const bool full = errno == ENOSPC;
    const off_t kept = size - static_cast<off_t>(pages * kPage);
    const bool freed = kept >= 0 && ::ftruncate(fd, kept) == 0;
    ::close(fd);
    return full && freed;
}

class FullDisk : public ::testing::TestWithParam<FullDiskCase> { };

TEST_P(FullDisk, InPlaceWriteLeavesTheOldTextOrTheNew)
{
    const FullDiskCase& row = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system in a mount namespace needs root";
    TempDir dir;
    const std::string mountPoint = dir.Path("disk");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    const std::string file = mountPoint + "/IP.cache";
    const std::string before = CacheText(row.before, row.size);
    const std::string expected = row.written
        ? CacheText(row.after, row.size - row.before.size() + row.after.size())
        : before;

    // In the child: a namespace of its own, a tmpfs of 16 pages that only root may write into
    // (so user nobody's write must go in place), the file nobody's, the rest filled up.
    const auto child = RunInChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0)
            return "unshare: "s + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "private mounts: "s + std::strerror(errno);
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return "mount tmpfs: "s + std::strerror(errno);
        test_files::WriteFile(file, before);
        if (::chown(file.c_str(), kNobody, kNobody) != 0 || ::chmod(file.c_str(), 0644) != 0)
            return "chown: "s + std::strerror(errno);
        if (!FillUp(mountPoint, row.freePages))
            return "could not fill the file system"s;
        const auto writer = RunInChild(
            [&] {
                const auto wrote
                    = WritePrivateProfileString("Halvoran", "Timeout", row.after.c_str(), file);
                return wrote ? "true"s : wrote.error();
            },
            true);
        return test_files::DescribeStatus(writer.status) + " " + writer.output + "\n"
            + ReadFile(file).value_or("(no file)");
    });
    ASSERT_EQ(test_files::DescribeStatus(child.status), "exit 0");
    const size_t firstLine = child.output.find('\n');
    ASSERT_NE(firstLine, std::string::npos) << child.output;
    EXPECT_EQ(child.output.substr(0, firstLine),
        row.written ? "exit 0 true"s
                    : "exit 0 cannot write '" + file + "': No space left on device");
    const std::string after = child.output.substr(firstLine + 1);
    EXPECT_EQ(after.size(), expected.size());
    EXPECT_TRUE(after == expected)
        << "the file ends in '" << after.substr(after.size() - std::min<size_t>(after.size(), 20))
        << "'";
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk, ::testing::ValuesIn(kFullDiskCases),
    [](const ::testing::TestParamInfo<FullDiskCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
} // namespace settings
