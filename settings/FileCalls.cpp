#include "FileCalls.h"

#include "ProfileFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>

namespace settings::detail {

namespace {

// How long a write waits for another writer's lock. Ours hold it for one write; a writer that
// hangs (stopped, or on a dead network file system) must not freeze the window for good.
constexpr std::chrono::seconds kLockWait { 10 };

base::Failure TooLarge(uint64_t size)
{
    return base::Fail("it is " + std::to_string(size) + " bytes, more than the "
            + std::to_string(kMaxProfileFileBytes) + " ("
            + std::to_string(kMaxProfileFileBytes >> 20) + " MiB) that are read",
        EFBIG);
}

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, std::string_view bytes, off_t offset)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const char* from = bytes.data() + done;
        const size_t left = bytes.size() - done;
        const ssize_t n = offset < 0 ? ::write(fd, from, left)
                                     : ::pwrite(fd, from, left, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

base::Failure SystemFailure(int error)
{
    return base::Fail(std::strerror(error), error);
}

base::Result<std::string> ReadOpenFile(int fd, const struct stat& info)
{
    if (static_cast<uint64_t>(info.st_size) > kMaxProfileFileBytes)
        return TooLarge(static_cast<uint64_t>(info.st_size));
    std::string text;
    if (info.st_size > 0)
        text.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SystemFailure(errno);
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kMaxProfileFileBytes)
            return TooLarge(text.size());
    }
    return text;
}

std::string ReadPrefix(int fd, size_t size)
{
    std::string text(size, '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t n
            = ::pread(fd, text.data() + have, text.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    text.resize(have);
    return text;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file still holds what was read: same file, same size, not modified or changed since.
bool Unchanged(const struct stat& read, const struct stat& now)
{
    return SameFile(read, now) && read.st_size == now.st_size && SameTime(read.st_mtim, now.st_mtim)
        && SameTime(read.st_ctim, now.st_ctim);
}

bool EndsInLineBreak(std::string_view text)
{
    return text.empty() || text.back() == '\n' || text.back() == '\r';
}

// Waits a moment and tells whether the file changed since `seen`: a text without its last line
// ending is taken as finished only when the file stays as it was (a file edited by hand often
// ends so), and read again while it is still changing.
bool StillChanging(int fd, const struct stat& seen)
{
    const timespec pause { 0,
        2000000 }; // 2 ms: a writer between two pages of one write is done by then
    ::nanosleep(&pause, nullptr);
    struct stat now { };
    return ::fstat(fd, &now) != 0 || !Unchanged(seen, now);
}

// The path still names the open file (nobody renamed another over it).
bool StillAt(const std::string& target, const struct stat& open)
{
    struct stat now { };
    return ::lstat(target.c_str(), &now) == 0 && SameFile(open, now);
}

bool LockExclusive(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    timespec pause { 0, 100000 }; // 0.1 ms, doubling up to 5 ms
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::nanosleep(&pause, nullptr);
        pause.tv_nsec = std::min(pause.tv_nsec * 2, 5000000L);
    }
}

void FsyncDirectoryOf(const std::string& target)
{
    // Makes the rename itself durable; the new text is already whole either way.
    const int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace settings::detail
