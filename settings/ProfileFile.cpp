#include "ProfileFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {

namespace {

std::atomic<void (*)()> g_beforeRenameHook { nullptr };

// Links resolved before giving up, as the kernel does (ELOOP after 40).
constexpr int kMaxLinks = 40;

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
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

} // namespace

FileText ReadFileText(const std::string& path)
{
    FileText result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.status = (errno == ENOENT || errno == ENOTDIR) ? FileText::Status::Missing
                                                              : FileText::Status::Failed;
        result.error = errno;
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.status = FileText::Status::Failed;
        result.error = errno;
        ::close(fd);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = FileText::Status::Failed;
        result.error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        result.notRegularFile = !S_ISDIR(info.st_mode);
        ::close(fd);
        return result;
    }
    if (info.st_size > 0)
        result.text.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.status = FileText::Status::Failed;
            result.error = errno;
            result.text.clear();
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        result.text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    result.status = FileText::Status::Read;
    return result;
}

std::string ResolveWriteTarget(const std::string& path)
{
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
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

bool ReplaceFileText(const std::string& path, std::string_view bytes)
{
    const std::string target = ResolveWriteTarget(path);
    if (target.empty())
        return false;
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return false; // never replace a directory, device or pipe with a file
    if (!exists && errno != ENOENT)
        return false;
    // A rename needs only the directory's permission, not the file's: without this a file the
    // user made read-only (or another user's file) would be replaced all the same.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return false;

    std::string temporary;
    const int fd = CreateTemporary(target, exists ? 0600 : 0666, temporary);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, bytes);
    if (ok && exists) {
        // Keep the old file's owner where we may (root writing a user's file), and its permission
        // bits exactly (open applied the umask).
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
        }
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        if (void (*hook)() = g_beforeRenameHook.load())
            hook();
        ok = ::rename(temporary.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable; the new text is already whole either way.
    const int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void SetBeforeRenameHookForTesting(void (*hook)())
{
    g_beforeRenameHook.store(hook);
}

} // namespace settings
