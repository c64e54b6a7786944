#pragma once
// Profile (INI) file functions of our own, with the behaviour the cache file relies on and the
// text format that hand-edited files and files written on Windows use. Each call stands alone:
// the file is read (or rewritten) whole and never held open.

#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace settings {

// With a key: the key's value, cut to size-1 characters and zero-terminated; the default when
// the key, the section or the file is missing. With key == nullptr: every key name of the
// section, each followed by a zero, the list by one more zero (cut short to fit, still ended by
// two zeros); the default when the section is missing or has no keys. Returns the number of
// characters copied, not counting the final zero. A null section (listing section names) is not
// offered and gives the default; a null default counts as "".
size_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
    char* buffer, size_t size, const std::string& file);

// The key's value read as a decimal integer with an optional sign, wrapping modulo 2^32;
// the default when the key, section or file is missing, or the value has no digits.
int32_t GetPrivateProfileInt(
    const char* section, const char* key, int32_t defaultValue, const std::string& file);

// Creates or replaces the key (creating the section and the file when missing); every other byte
// of the file stays as it was. Written as UpdateFileText writes (ProfileFile.h): a temporary file
// renamed over the old one under a lock, so a failed or interrupted write leaves the old file whole
// and no other writer's change is lost. Fails, with the path and the reason, when the file could
// not be written (a read-only file included, although its directory would allow the rename), when
// it exists but cannot be read (replacing it would lose its text), and when the names or the value
// would change how other lines read (a line break in any of them, a key with '=' or starting with
// '[', an empty or untrimmed name). A null key or value (deleting) is not offered: a failure. When
// the file already holds exactly the new text nothing is written and the write succeeds.
base::Result<void> WritePrivateProfileString(
    const char* section, const char* key, const char* value, const std::string& file);

// All key names of the section in file order (empty when the section or the file is missing).
std::vector<std::string> GetProfileKeyNames(const char* section, const std::string& file);

} // namespace settings
