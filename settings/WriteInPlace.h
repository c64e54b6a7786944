#pragma once
// Writing a file in place, for where no replacement can be made (a folder that may not be
// written, an owner the replacement could not keep): apart from the replacing writer because its
// rules for keeping the old text whole are its own.

#include "WriteStep.h"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace settings::detail {

// Writes `bytes` into the locked file itself, from the first byte that differs from `old`.
//
// A file that grows gets its new end first, past the old one, and only then the changed bytes
// over the old text: on a full disk (or over a quota) the growth is what fails, and failing
// before any old byte is overwritten leaves the old file whole once it is cut back to its size.
// Written head first, a host line at the end was shifted, cut at the last block the disk still
// had ("327=printer-3" became "327=prin") and lost although the write reported failure.
Step WriteInPlace(const std::string& target, int locked, const struct stat& read,
    std::string_view old, std::string_view bytes);

} // namespace settings::detail
