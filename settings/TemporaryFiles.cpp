/*
 * Makes uniquely named temporary files beside a target and clears away those whose maker has died.
 * One function prints the name pattern and the other parses it back, so a change to the suffix
 * must be made in both. The clean-up reports nothing: an unreadable folder or an entry that fails
 * a check is passed over.
 */
#include "TemporaryFiles.h"

#include "FileCalls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings::detail {

namespace {

// Digits only, at least one.
bool AllDigits(std::string_view text)
{
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

int CreateTemporary(const std::string& target, mode_t mode, std::string& name)
{
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(::getpid()),
            counter.fetch_add(1));
        name = target + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a taken name is worth another try; any other error goes back at once with errno
        // from open.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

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
        // For target x, the entry x.tmp makes this count wrap; substr clamps it, leaving tmp,
        // which has no dot and is skipped below.
        const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        const size_t dot = middle.find('.');
        // npos also exceeds 9, so a middle without a dot stops here; at most nine digits keep the
        // pid within int.
        if (dot > 9 || !AllDigits(middle.substr(0, dot)) || !AllDigits(middle.substr(dot + 1)))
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

} // namespace settings::detail
