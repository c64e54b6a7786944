#pragma once
// The temporary files a write puts beside the file it replaces, "<file>.<pid>.<n>.tmp": made
// under a name no one else uses, and removed when the writer that made one was killed before
// its rename. The name is made and read in this one place.

#include <string>

#include <sys/types.h>

namespace settings::detail {

// Opens a new temporary file beside `target` with a name no one else uses. O_EXCL makes the name
// ours; the process id and a counter keep live writers apart, and a name left by a killed process
// that had our id is stepped over by the next counter value.
// Returns the descriptor (-1 and errno on failure) and the file's name in `name`.
int CreateTemporary(const std::string& target, mode_t mode, std::string& name);

// Removes "<file>.<pid>.<n>.tmp" beside `target` when process <pid> no longer exists: a writer
// killed between creating its temporary file and the rename leaves it (as large as the file) for
// good otherwise. Files of live processes, ours included, may be writes under way and stay.
void RemoveLeftovers(const std::string& target);

} // namespace settings::detail
