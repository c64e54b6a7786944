#include "ProfileFile.h"

#include "FileCalls.h"
#include "SettingsTesting.h"
#include "TemporaryFiles.h"
#include "WriteInPlace.h"
#include "WriteStep.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {

std::atomic<void (*)()> detail::g_beforeRenameHook { nullptr };

namespace {

using detail::Again;
using detail::CreateTemporary;
using detail::Descriptor;
using detail::DirectoryOf;
using detail::Done;
using detail::EndsInLineBreak;
using detail::Failed;
using detail::FailedWith;
using detail::FsyncDirectoryOf;
using detail::LockExclusive;
using detail::ReadOpenFile;
using detail::ReadPrefix;
using detail::Refused;
using detail::RemoveLeftovers;
using detail::SameFile;
using detail::Step;
using detail::StillAt;
using detail::StillChanging;
using detail::SystemFailure;
using detail::Unchanged;
using detail::WriteAll;
using detail::WriteInPlace;

// Links resolved before giving up, as the kernel does (ELOOP after 40).
constexpr int kMaxLinks = 40;

// Rounds of read, edit and replace before a write gives up on a file that keeps changing under it.
constexpr int kMaxRounds = 50;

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

// Checks that the file just opened is a regular file and takes its lock. Done when it is locked
// and still at its path; Again when another writer renamed its file over this one while we waited
// for the lock.
Step LockToRead(const std::string& target, int locked, struct stat& read)
{
    if (::fstat(locked, &read) != 0)
        return FailedWith(errno);
    if (S_ISDIR(read.st_mode))
        return FailedWith(EISDIR); // never replace a directory, device or pipe with a file
    if (!S_ISREG(read.st_mode))
        return Failed("Not a regular file", EINVAL);
    if (!LockExclusive(locked))
        return Failed("another writer holds its lock", EWOULDBLOCK);
    if (::fstat(locked, &read) != 0 || !StillAt(target, read))
        return Again();
    return Done();
}

// Fills the temporary file that is to replace the old one: the text, the old file's owner and
// permission bits, a flush, and its lock. False when a call failed (errno as it left it), with
// `ownerLost` set when the replacement could not keep the old file's owner.
bool FillReplacement(
    int fd, const struct stat& read, std::string_view text, bool& ownerLost, struct stat& created)
{
    bool ok = WriteAll(fd, text);
    // Keep the old file's owner (and group where we may: root writing a user's file). A
    // replacement that would belong to another user is not made; the file is written in place.
    if (ok && (read.st_uid != ::geteuid() || read.st_gid != ::getegid()))
        ownerLost = ::fchown(fd, read.st_uid, read.st_gid) != 0 && read.st_uid != ::geteuid();
    // Its permission bits exactly (open applied the umask).
    ok = ok && !ownerLost && ::fchmod(fd, read.st_mode & 07777) == 0;
    ok = ok && ::fsync(fd) == 0;
    // The new file is locked before it takes the old one's place, so the next writer of ours reads
    // it only after the lines carried over below are in it.
    ok = ok && ::fstat(fd, &created) == 0 && LockExclusive(fd);
    return ok;
}

// The last check before the rename. A script that keeps appending lines would otherwise change
// the file during every flush, and the settings would never be written: lines it added at the end,
// which the edit leaves as they are, go to the end of the new file too (`fd`), without another
// flush before the rename (the new file is flushed again right after it; `caughtUp` says so).
// Done when the old file holds what `read`, `current` and `text` now say; Again or Failed
// otherwise, and the caller removes the temporary file.
Step CatchUp(const std::string& target, const TextEdit& edit, int locked, int fd, struct stat& read,
    std::string& current, std::string& text, bool& caughtUp)
{
    for (int round = 0;; ++round) {
        struct stat now { };
        if (::fstat(locked, &now) != 0 || !StillAt(target, read))
            return Again();
        if (Unchanged(read, now))
            return Done();
        if (round == kMaxRounds || now.st_size <= read.st_size)
            return Again();
        std::string grown = ReadPrefix(locked, static_cast<size_t>(now.st_size));
        if (!EndsInLineBreak(grown) && StillChanging(locked, now))
            continue; // a line still being written: look again, whole lines only
        auto regrown = std::string_view(grown).starts_with(current) ? edit(grown) : std::nullopt;
        const std::string_view added = std::string_view(grown).substr(current.size());
        if (!regrown || *regrown != text + std::string(added))
            return Again();
        if (!WriteAll(fd, added))
            return FailedWith(errno);
        read = now;
        current = std::move(grown);
        text = std::move(*regrown);
        caughtUp = true;
    }
}

// Replaces the locked file with `text` through a temporary file and a rename, or writes it in
// place where no replacement can be made.
Step Replace(const std::string& target, const TextEdit& edit, int locked, struct stat& read,
    std::string& current, std::string text)
{
    RemoveLeftovers(target);
    std::string temporary;
    const Descriptor fd(CreateTemporary(target, 0600, temporary));
    if (fd.Get() < 0) {
        if (errno == EACCES || errno == EPERM)
            return WriteInPlace(target, locked, read, current, text);
        return FailedWith(errno);
    }
    bool ownerLost = false;
    struct stat created { };
    if (!FillReplacement(fd.Get(), read, text, ownerLost, created)) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        if (ownerLost)
            return WriteInPlace(target, locked, read, current, text);
        return FailedWith(saved);
    }
    if (void (*hook)() = detail::g_beforeRenameHook.load())
        hook();
    bool caughtUp = false;
    const Step checked = CatchUp(target, edit, locked, fd.Get(), read, current, text, caughtUp);
    if (checked.kind != Step::Kind::Done) {
        ::unlink(temporary.c_str());
        return checked;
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
    CarryOverAppends(target, locked, read, current, created);
    return Done();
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
    if (const Step step = LockToRead(target, locked.Get(), read); step.kind != Step::Kind::Done)
        return step;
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
    return Replace(target, edit, locked.Get(), read, current, std::move(*text));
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
