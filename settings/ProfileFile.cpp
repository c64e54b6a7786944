#include "ProfileFile.h"
#include "SettingsTesting.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {

std::atomic<void (*)()> detail::g_beforeRenameHook { nullptr };

namespace {

// Links resolved before giving up, as the kernel does (ELOOP after 40).
constexpr int kMaxLinks = 40;

// Rounds of read, edit and replace before a write gives up on a file that keeps changing under it.
constexpr int kMaxRounds = 50;

// How long a write waits for another writer's lock. Ours hold it for one write; a writer that
// hangs (stopped, or on a dead network file system) must not freeze the window for good.
constexpr std::chrono::seconds kLockWait { 10 };

// Closes a descriptor on every way out.
class Descriptor final {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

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

// Writes every byte: at the descriptor's position, or from `offset` on when one is given.
bool WriteAll(int fd, std::string_view bytes, off_t offset = -1)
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

// Opens a new temporary file beside `target` with a name no one else uses. O_EXCL makes the name
// ours; the process id and a counter keep live writers apart, and a name left by a killed process
// that had our id is stepped over by the next counter value.
int CreateTemporary(const std::string& target, mode_t mode, std::string& name)
{
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(::getpid()),
            counter.fetch_add(1));
        name = target + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

base::Failure SystemFailure(int error)
{
    return base::Fail(std::strerror(error), error);
}

base::Failure TooLarge(uint64_t size)
{
    return base::Fail("it is " + std::to_string(size) + " bytes, more than the "
            + std::to_string(kMaxProfileFileBytes) + " ("
            + std::to_string(kMaxProfileFileBytes >> 20) + " MiB) that are read",
        EFBIG);
}

// The whole file from an open descriptor, which must be a regular file. The size is checked
// before anything is read, and the read stops past the bound too, for a file that grows meanwhile.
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

// The first `size` bytes of an open file (fewer when it is shorter), whatever its position.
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

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

// Whether the text's last line is ended. A write that crosses a page boundary reaches the file a
// page at a time, so a reader can see the first half of an appended line before its end: a text
// whose last line has no line ending may be such a write under way.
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

// False only when another writer keeps the lock past kLockWait. On a file system that offers no
// locks (ENOLCK, EOPNOTSUPP) the write goes on without one: the check before the rename still
// keeps what others wrote, and settings are not dropped for good on such a file system.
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

// Digits only, at least one.
bool AllDigits(std::string_view text)
{
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes "<file>.<pid>.<n>.tmp" beside `target` when process <pid> no longer exists: a writer
// killed between creating its temporary file and the rename leaves it (as large as the file) for
// good otherwise. Files of live processes, ours included, may be writes under way and stay.
void RemoveLeftovers(const std::string& target)
{
    const std::string prefix = BaseName(target) + ".";
    DIR* dir = ::opendir(DirectoryOf(target).c_str());
    if (dir == nullptr)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
            continue;
        const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        const size_t dot = middle.find('.');
        if (dot == std::string_view::npos || dot > 9 || !AllDigits(middle.substr(0, dot))
            || !AllDigits(middle.substr(dot + 1)))
            continue;
        const long pid = std::strtol(std::string(middle.substr(0, dot)).c_str(), nullptr, 10);
        if (pid <= 0 || pid == static_cast<long>(::getpid()))
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue; // alive, or another user's live process (EPERM)
        struct stat info { };
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// How one round of a write ended, with the reason when it failed.
struct Step {
    enum class Kind {
        Done,
        Failed,
        Again, // the file changed under the write: read it again
    };
    Kind kind = Kind::Done;
    base::Failure failure;
};

Step Done()
{
    return Step {};
}

Step Again()
{
    return Step { Step::Kind::Again, {} };
}

Step Failed(std::string why, int code)
{
    return Step { Step::Kind::Failed, base::Fail(std::move(why), code) };
}

// Failed for the reason in `error` (errno as the failing call left it).
Step FailedWith(int error)
{
    return Failed(std::strerror(error), error);
}

Step Refused()
{
    return Failed("the change cannot be made without changing how other lines read", EINVAL);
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

// Writes `bytes` into the locked file itself, from the first byte that differs from `old`.
//
// A file that grows gets its new end first, past the old one, and only then the changed bytes
// over the old text: on a full disk (or over a quota) the growth is what fails, and failing
// before any old byte is overwritten leaves the old file whole once it is cut back to its size.
// Written head first, a host line at the end was shifted, cut at the last block the disk still
// had ("327=printer-3" became "327=prin") and lost although the write reported failure.
Step WriteInPlace(const std::string& target, int locked, const struct stat& read,
    std::string_view old, std::string_view bytes)
{
    const Descriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0)
        return FailedWith(errno);
    struct stat now { };
    if (::fstat(fd.Get(), &now) != 0 || !SameFile(read, now))
        return Again();
    if (::fstat(locked, &now) != 0 || !Unchanged(read, now))
        return Again();
    const size_t first = static_cast<size_t>(
        std::mismatch(old.begin(), old.end(), bytes.begin(), bytes.end()).first - old.begin());
    if (bytes.size() > old.size()) {
        const bool grown
            = WriteAll(fd.Get(), bytes.substr(old.size()), static_cast<off_t>(old.size()))
            && ::fsync(fd.Get()) == 0;
        if (!grown) {
            const int saved = errno;
            [[maybe_unused]] const int cut = ::ftruncate(fd.Get(), static_cast<off_t>(old.size()));
            return FailedWith(saved);
        }
    }
    const size_t overlap = std::min(old.size(), bytes.size());
    const bool ok = (first >= overlap
                        || WriteAll(fd.Get(), bytes.substr(first, overlap - first),
                            static_cast<off_t>(first)))
        && ::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd.Get()) == 0;
    return ok ? Done() : FailedWith(errno);
}

// A file where there was none. No lock can be taken on a file that does not exist, so the rename
// refuses to replace one that another writer made meanwhile; the write then starts again on it.
Step CreateFile(const std::string& target, const TextEdit& edit)
{
    const auto text = edit(std::string_view(""));
    if (!text)
        return Refused();
    RemoveLeftovers(target);
    std::string temporary;
    const int fd = CreateTemporary(target, 0666, temporary);
    if (fd < 0)
        return FailedWith(errno);
    bool ok = WriteAll(fd, *text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        if (void (*hook)() = detail::g_beforeRenameHook.load())
            hook();
        ok = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
            == 0;
        if (!ok && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link refuses an existing name
            // too.
            ok = ::link(temporary.c_str(), target.c_str()) == 0;
            if (ok)
                ::unlink(temporary.c_str());
        }
    }
    if (!ok) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return saved == EEXIST ? Again() : FailedWith(saved);
    }
    FsyncDirectoryOf(target);
    return Done();
}

// A script that appends to the file (it takes no lock) may still write to the old file in the
// moment between the last check and the rename, or through a descriptor it opened before the
// rename. Such lines, added at the old file's end after what was read, are appended to the new
// file too. Anything else done to the old file meanwhile (an edit in place) cannot be merged and
// is left alone.
//
// Only whole lines are carried over: a line seen without its end is a write still under way, so
// the file is read again a moment later. Carried as it was, its first half went to the new file
// and its second half was left in the old one ("1782=host" + "-1782" around the next line). A
// line that stays unfinished over a pause is carried as it is; one that is still changing after
// kCarryPasses looks stays behind (lost, not torn).
void CarryOverAppends(const std::string& target, int old, const struct stat& read,
    std::string_view readText, const struct stat& created)
{
    constexpr int kCarryPasses = 25;
    off_t carried = read.st_size;
    for (int pass = 0; pass < kCarryPasses; ++pass) {
        struct stat now { };
        if (::fstat(old, &now) != 0 || now.st_size <= carried)
            return;
        const std::string grown = ReadPrefix(old, static_cast<size_t>(now.st_size));
        if (grown.size() <= static_cast<size_t>(carried)
            || !std::string_view(grown).starts_with(readText))
            return;
        if (!EndsInLineBreak(grown) && StillChanging(old, now))
            continue;
        const Descriptor fd(
            ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat info { };
        if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || !SameFile(info, created))
            return;
        const std::string_view added = std::string_view(grown).substr(static_cast<size_t>(carried));
        if (!WriteAll(fd.Get(), added) || ::fsync(fd.Get()) != 0)
            return;
        carried = static_cast<off_t>(grown.size());
    }
}

// One round: read the file under its lock, edit, and replace it unless it changed meanwhile.
Step UpdateOnce(const std::string& path, const TextEdit& edit)
{
    const std::string target = ResolveWriteTarget(path);
    if (target.empty())
        return Failed("a symbolic link on its way is not followed (it belongs to neither this user "
                      "nor the owner of its folder), loops, or cannot be read",
            ELOOP);
    const Descriptor locked(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (locked.Get() < 0) {
        if (errno == ELOOP)
            return Again(); // a link took the file's place since it was resolved
        if (errno == ENOENT || errno == ENOTDIR)
            return CreateFile(target, edit);
        return FailedWith(
            errno); // a file that cannot be read is never replaced: its text would be lost
    }
    struct stat read { };
    if (::fstat(locked.Get(), &read) != 0)
        return FailedWith(errno);
    if (S_ISDIR(read.st_mode))
        return FailedWith(EISDIR); // never replace a directory, device or pipe with a file
    if (!S_ISREG(read.st_mode))
        return Failed("Not a regular file", EINVAL);
    if (!LockExclusive(locked.Get()))
        return Failed("another writer holds its lock", EWOULDBLOCK);
    // Another writer may have renamed its file over this one while we waited for the lock.
    if (::fstat(locked.Get(), &read) != 0 || !StillAt(target, read))
        return Again();
    auto currentRead = ReadOpenFile(locked.Get(), read);
    if (!currentRead)
        return Step { Step::Kind::Failed, currentRead.failure() };
    std::string& current = *currentRead;
    // Half a line appended by a script still writing it would be cut from its end for good.
    if (!EndsInLineBreak(current) && StillChanging(locked.Get(), read))
        return Again();
    auto text = edit(current);
    if (!text)
        return Refused();
    if (*text == current)
        return Done();
    // A rename needs only the directory's permission, not the file's: without this a file the
    // user made read-only (or another user's file) would be replaced all the same.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return FailedWith(errno);

    RemoveLeftovers(target);
    std::string temporary;
    const Descriptor fd(CreateTemporary(target, 0600, temporary));
    if (fd.Get() < 0) {
        if (errno == EACCES || errno == EPERM)
            return WriteInPlace(target, locked.Get(), read, current, *text);
        return FailedWith(errno);
    }
    bool ok = WriteAll(fd.Get(), *text);
    // Keep the old file's owner (and group where we may: root writing a user's file). A
    // replacement that would belong to another user is not made; the file is written in place.
    bool ownerLost = false;
    if (ok && (read.st_uid != ::geteuid() || read.st_gid != ::getegid()))
        ownerLost = ::fchown(fd.Get(), read.st_uid, read.st_gid) != 0 && read.st_uid != ::geteuid();
    // Its permission bits exactly (open applied the umask).
    ok = ok && !ownerLost && ::fchmod(fd.Get(), read.st_mode & 07777) == 0;
    ok = ok && ::fsync(fd.Get()) == 0;
    // The new file is locked before it takes the old one's place, so the next writer of ours reads
    // it only after the lines carried over below are in it.
    struct stat created { };
    ok = ok && ::fstat(fd.Get(), &created) == 0 && LockExclusive(fd.Get());
    if (!ok) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        if (ownerLost)
            return WriteInPlace(target, locked.Get(), read, current, *text);
        return FailedWith(saved);
    }
    if (void (*hook)() = detail::g_beforeRenameHook.load())
        hook();
    // The last check. A script that keeps appending lines would otherwise change the file during
    // every flush, and the settings would never be written: lines it added at the end, which the
    // edit leaves as they are, go to the end of the new file too, without another flush before
    // the rename (the new file is flushed again right after it).
    bool caughtUp = false;
    for (int round = 0;; ++round) {
        struct stat now { };
        if (::fstat(locked.Get(), &now) != 0 || !StillAt(target, read)) {
            ::unlink(temporary.c_str());
            return Again();
        }
        if (Unchanged(read, now))
            break;
        if (round == kMaxRounds || now.st_size <= read.st_size) {
            ::unlink(temporary.c_str());
            return Again();
        }
        std::string grown = ReadPrefix(locked.Get(), static_cast<size_t>(now.st_size));
        if (!EndsInLineBreak(grown) && StillChanging(locked.Get(), now))
            continue; // a line still being written: look again, whole lines only
        auto regrown = std::string_view(grown).starts_with(current) ? edit(grown) : std::nullopt;
        const std::string_view added = std::string_view(grown).substr(current.size());
        if (!regrown || *regrown != *text + std::string(added)) {
            ::unlink(temporary.c_str());
            return Again();
        }
        if (!WriteAll(fd.Get(), added)) {
            const int saved = errno;
            ::unlink(temporary.c_str());
            return FailedWith(saved);
        }
        read = now;
        current = std::move(grown);
        text = std::move(regrown);
        caughtUp = true;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return FailedWith(saved);
    }
    if (caughtUp)
        ::fsync(fd.Get());
    FsyncDirectoryOf(target);
    // After the flush of the directory rather than right after the rename: a script's write to the
    // old file that had to wait for the rename to finish has most often landed by then.
    CarryOverAppends(target, locked.Get(), read, current, created);
    return Done();
}

} // namespace

base::Result<std::optional<std::string>> ReadFileText(const std::string& path)
{
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>();
        return SystemFailure(errno);
    }
    struct stat info { };
    if (::fstat(fd.Get(), &info) != 0)
        return SystemFailure(errno);
    if (S_ISDIR(info.st_mode))
        return SystemFailure(EISDIR);
    if (!S_ISREG(info.st_mode))
        return base::Fail("Not a regular file", EINVAL);
    auto text = ReadOpenFile(fd.Get(), info);
    if (!text)
        return text.failure();
    return std::optional<std::string>(std::move(*text));
}

std::string ResolveWriteTarget(const std::string& path)
{
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info { };
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        if (info.st_uid != ::geteuid()) {
            struct stat directory { };
            if (::stat(DirectoryOf(current).c_str(), &directory) != 0
                || directory.st_uid != info.st_uid)
                return {}; // planted by someone who may write the directory but does not own it
        }
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
        for (;;) {
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0)
                return {};
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2); // the link grew since lstat
        }
        if (target.empty())
            return {};
        current = target.front() == '/' ? target : DirectoryOf(current) + "/" + target;
    }
    return {};
}

base::Result<void> UpdateFileText(const std::string& path, const TextEdit& edit)
{
    for (int round = 0; round < kMaxRounds; ++round) {
        Step step = UpdateOnce(path, edit);
        switch (step.kind) {
        case Step::Kind::Done:
            return base::Ok();
        case Step::Kind::Failed:
            return base::Fail(
                "cannot write '" + path + "': " + step.failure.message, step.failure.code);
        case Step::Kind::Again:
            break;
        }
    }
    return base::Fail("cannot write '" + path + "': it kept changing while it was written", EAGAIN);
}

} // namespace settings
