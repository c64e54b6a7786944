#pragma once
// Reading a profile file whole, and replacing it whole without ever leaving a damaged file.
//
// Why replace instead of rewriting in place: the cache file holds a host list kept by hand, and a
// rewrite in place that is cut short (a full disk, a crash, a killed process) would lose it. The
// new text goes to a temporary file in the same directory, is flushed to disk, and is renamed over
// the old one, so a reader sees either the old file or the new one, never a mix. Only where no
// replacement can be made is the file written in place (see UpdateFileText).

#include "Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

// The largest profile file that is read or written. Both hold the whole text in memory (a write
// twice over: the old text and the new), so a file of a gigabyte took a gigabyte and more of
// memory just to open the window; beyond this size a file is refused instead. A host list of a
// million entries takes about 25 MiB.
inline constexpr uint64_t kMaxProfileFileBytes = uint64_t { 64 } << 20;

// The whole file; nullopt when there is no file there (or a path component is not a directory).
// Only a regular file (or a link to one) is read: a device or a pipe in place of the cache file
// would otherwise block or never end. A failure's message is the reason alone, for the caller to
// put after the path: the system's text ("Permission denied", "Is a directory"), "Not a regular
// file" (code EINVAL), or for a file over kMaxProfileFileBytes "it is N bytes, more than the
// 67108864 (64 MiB) that are read" (code EFBIG).
base::Result<std::optional<std::string>> ReadFileText(const std::string& path);

// The path a write replaces: `path` with every symbolic link followed to its end (the end may not
// exist yet). A link is followed only when it belongs to the user running the program or to the
// owner of the directory it sits in, the rule the kernel's protected_symlinks applies in shared
// directories: otherwise anyone who may write that directory could plant a link there and steer
// a write (by root, say) into any file the writer may write. Empty when a link is not followed,
// the links loop, or one cannot be read.
std::string ResolveWriteTarget(const std::string& path);

// The text a write puts in place of the file's current text ("" when there is no file yet);
// nullopt refuses the write.
using TextEdit = std::function<std::optional<std::string>(std::string_view current)>;

// Changes the file (after following symbolic links, see ResolveWriteTarget) to edit(its text).
//
// Why each step, for a file that a person, a script and more than one of our programs may write:
// - The new text goes to a temporary file beside the old one, is flushed, given the old file's
//   permission bits and owner, and renamed over it: a reader sees the old text or the new, never
//   a mix, and a write cut short leaves the old file whole. A new file gets 0666 less the umask.
// - From the read to the rename the writer holds an exclusive flock on the file itself, so two
//   programs of ours never interleave their changes (a script may take the same lock with
//   flock(1)). A writer that got the lock on a file already renamed away starts again.
// - Just before the rename the file is checked to be the one read (inode, size, modification and
//   change times): a script appending host lines takes no lock, and renaming over its lines would
//   lose them. Lines added at the end that the edit leaves as they are join the new file; any
//   other change makes the writer read and edit the file again. Lines that still reach the old
//   file during the rename are carried over to the new one, whole lines only. A file that keeps
//   changing in other ways gives up after a few rounds: a failure, nothing written.
// - When the directory may not be written but the file may, or when the replacement could not keep
//   the old file's owner (a file of another user that this user may write), the file is written
//   in place: a file that grows gets its new end first, so that a full disk refuses the write
//   before any old byte is overwritten; then the changed bytes, the cut to the new size and a
//   flush. Never dropped, never given away.
// - Temporary files of this file left by writers that were killed (their process is gone) are
//   removed.
// A file this process may not write, or may not read (its text would be lost), is not changed; nor
// is a directory, device or pipe. When edit gives the text the file already has, nothing is
// written and the write succeeds. On failure the old file is untouched and no temporary file
// remains; the failure names the path and the reason ("cannot write '/etc/IP.cache': Permission
// denied"), its code the errno behind it (ENOSPC for a full disk).
base::Result<void> UpdateFileText(const std::string& path, const TextEdit& edit);

} // namespace settings
