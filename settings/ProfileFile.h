#pragma once
// Reading a profile file whole, and replacing it whole without ever leaving a damaged file.
//
// Why replace instead of rewriting in place: the cache file holds a host list kept by hand, and a
// rewrite in place that is cut short (a full disk, a crash, a killed process) would lose it. The
// new text goes to a temporary file in the same directory, is flushed to disk, and is renamed over
// the old one, so a reader sees either the old file or the new one, never a mix.

#include <string>
#include <string_view>

namespace settings {

struct FileText {
    enum class Status {
        Read, // text holds the whole file
        Missing, // no file there (or a path component is not a directory)
        Failed, // the file exists but cannot be read; error holds errno
    };
    Status status = Status::Missing;
    std::string text;
    int error = 0;
    bool notRegularFile = false; // with Failed: the path is a device, pipe or socket
};

// The whole file. Only a regular file (or a link to one) is read: a device or a pipe in place of
// the cache file would otherwise block or never end.
FileText ReadFileText(const std::string& path);

// The path a write replaces: `path` with every symbolic link followed to its end (the end may not
// exist yet). Empty when the links loop or cannot be read.
std::string ResolveWriteTarget(const std::string& path);

// Replaces the file (after following symbolic links) with exactly `bytes`: a temporary file beside
// it, flushed, given the old file's permission bits (and owner, where allowed), renamed over it.
// A new file gets 0666 less the umask. A file this process may not write is not replaced. On
// failure the old file is untouched, the temporary file is removed, and false is returned.
bool ReplaceFileText(const std::string& path, std::string_view bytes);

// Test seam: called after the temporary file is flushed and closed, just before the rename.
// A test kills the process there to show that the old file survives.
void SetBeforeRenameHookForTesting(void (*hook)());

} // namespace settings
