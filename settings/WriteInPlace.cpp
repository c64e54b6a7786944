/*
 * Rewrites a file through a second descriptor, opened by path. The path must still name the file
 * that was read, and the locked descriptor must show it unchanged, or the caller is asked for
 * another round. Growth is synced before any old byte is touched.
 */
#include "WriteInPlace.h"

#include "FileCalls.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace settings::detail {

Step WriteInPlace(const std::string& target, int locked, const struct stat& read,
    std::string_view old, std::string_view bytes)
{
    // O_NONBLOCK makes the open of a FIFO without a reader fail instead of waiting.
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
            // ftruncate may overwrite errno, so the reason is kept first.
            const int saved = errno;
            [[maybe_unused]] const int cut = ::ftruncate(fd.Get(), static_cast<off_t>(old.size()));
            return FailedWith(saved);
        }
    }
    // Old "1=a\n" and new "1=bcd\n": first is 2, the growth already put "d\n" at offset 4, and
    // "bc" now goes to offset 2.
    const size_t overlap = std::min(old.size(), bytes.size());
    const bool ok = (first >= overlap
                        || WriteAll(fd.Get(), bytes.substr(first, overlap - first),
                            static_cast<off_t>(first)))
        && ::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd.Get()) == 0;
    return ok ? Done() : FailedWith(errno);
}

} // namespace settings::detail
