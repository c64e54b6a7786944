#pragma once
// The file calls that the profile file's reader and its writers share: each retries what the
// system interrupts, and the checks that tell whether a file is still the one that was read.

#include "Result.h"

#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace settings::detail {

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

std::string DirectoryOf(const std::string& path);
std::string BaseName(const std::string& path);

// Writes every byte: at the descriptor's position, or from `offset` on when one is given.
bool WriteAll(int fd, std::string_view bytes, off_t offset = -1);

// The system's text for an errno, with the errno as the failure's code.
base::Failure SystemFailure(int error);

// The whole file from an open descriptor, which must be a regular file. The size is checked
// before anything is read, and the read stops past the bound too, for a file that grows meanwhile.
base::Result<std::string> ReadOpenFile(int fd, const struct stat& info);

// The first `size` bytes of an open file (fewer when it is shorter), whatever its position.
std::string ReadPrefix(int fd, size_t size);

bool SameFile(const struct stat& a, const struct stat& b);

// The file still holds what was read: same file, same size, not modified or changed since.
bool Unchanged(const struct stat& read, const struct stat& now);

// Whether the text's last line is ended. A write that crosses a page boundary reaches the file a
// page at a time, so a reader can see the first half of an appended line before its end: a text
// whose last line has no line ending may be such a write under way.
bool EndsInLineBreak(std::string_view text);

// Waits a moment and tells whether the file changed since `seen`: a text without its last line
// ending is taken as finished only when the file stays as it was (a file edited by hand often
// ends so), and read again while it is still changing.
bool StillChanging(int fd, const struct stat& seen);

// The path still names the open file (nobody renamed another over it).
bool StillAt(const std::string& target, const struct stat& open);

// False only when another writer keeps the lock past kLockWait. On a file system that offers no
// locks (ENOLCK, EOPNOTSUPP) the write goes on without one: the check before the rename still
// keeps what others wrote, and settings are not dropped for good on such a file system.
bool LockExclusive(int fd);

// Flushes the directory that holds `target`, so that a rename into it is durable.
void FsyncDirectoryOf(const std::string& target);

} // namespace settings::detail
