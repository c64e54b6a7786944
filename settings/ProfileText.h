#pragma once
// The profile (INI) text format, on text already in memory: line scanning, look-ups and the one
// edit a write makes. No file access here, so the file functions (Profile.cpp), the cache file's
// one-pass host list read and the fuzz target all share one parser.
//
// The format:
// - lines end in CRLF, LF or CR; a UTF-8 byte order mark at the start is skipped;
// - each line is trimmed at both ends (space, tab, vertical tab, form feed);
// - a line whose first character is '[' and which has a ']' is a section header, its name running
//   to the last ']' and trimmed;
// - any other line with an '=' is a key line: a trimmed name before the first '=', a trimmed value
//   after it; a value wrapped in a matching pair of double or single quotes loses them;
// - every other line (blank, or text without '=' such as a ';' comment) is no key; a ';' line
//   with an '=' is a key line like any other;
// - names compare without regard to ASCII case; the first matching section and, in it, the first
//   matching key win. Keys before the first section header belong to no section.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings::profile {

// One line of the text, as offsets into it.
struct Line {
    size_t begin = 0; // first byte (after the byte order mark, for the first line)
    size_t end = 0; // one past the last byte before the line ending
    size_t next = 0; // first byte of the next line; equals end when the line has no ending
    std::string_view content; // the line trimmed at both ends
};

// Walks the lines of a text one by one.
class LineScanner final {
public:
    explicit LineScanner(std::string_view text);
    // The next line; false when the text is used up.
    bool Next(Line& line);

private:
    std::string_view m_text;
    size_t m_pos;
};

bool EqualNoCase(std::string_view a, std::string_view b);
std::string_view Trim(std::string_view text);

// The section name when the trimmed line is a section header.
std::optional<std::string_view> SectionName(std::string_view content);

struct Entry {
    std::string_view name;
    std::string_view value;
};
// The name and value when the trimmed line is a key line.
std::optional<Entry> KeyEntry(std::string_view content);

// The keys of the first section named `section`, in file order (duplicates included);
// nullopt when there is no such section.
std::optional<std::vector<Entry>> SectionEntries(std::string_view text, std::string_view section);

// The value of the first key named `key` in the first section named `section`.
std::optional<std::string_view> FindValue(
    std::string_view text, std::string_view section, std::string_view key);

// An optional sign and decimal digits, stopping at the first other character, wrapping modulo
// 2^32; nullopt when there is no digit right after the optional sign.
std::optional<int32_t> ParseNumber(std::string_view value);

// Four decimal numbers 0-255 joined by dots and nothing else, as an address value with the first
// number in the top byte. Lenient about leading zeros, which stay decimal ("010.0.0.1" is
// 10.0.0.1, up to three digits a part); not inet_addr's rule (echo::ParseInetAddr), under which
// "010" is octal, nor halvoran-sweep's (echo::ParseStrictDottedQuad), which refuses it.
std::optional<uint32_t> ParseLenientDottedQuad(std::string_view value);

// The line ending the text already uses (its first one); "\n" when it has none.
std::string_view LineEnding(std::string_view text);

// The text after writing `key`=`value` into `section`:
// - an existing key's line is rewritten as its indentation, its name as the file spells it, '='
//   and the value (its line ending kept);
// - a new key goes on a new line after the last key line of the first matching section (right
//   after the header when the section has no keys);
// - a new section goes at the end of the text, followed by the key;
// - new lines end with the text's line ending, and a last line without an ending gets one before
//   anything is added after it.
// Every other byte stays as it was. nullopt when the names or the value cannot be written
// without changing how the rest of the file reads: a line break in any of them, an empty or
// untrimmed section or key name, a key with '=' or starting with '['.
std::optional<std::string> WithValue(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value);

// Copies at most size-1 bytes and a terminating zero; returns the bytes copied (0 when size is 0).
size_t CopyText(std::string_view text, char* buffer, size_t size);

// Copies the names, each followed by a zero, and one more zero. When they do not fit, the list is
// cut short (its last name shortened) and still ended by two zeros. Returns the bytes copied, not
// counting the final zero; when size < 2 only what fits of the two zeros is written.
size_t CopyNameList(const std::vector<Entry>& entries, char* buffer, size_t size);

} // namespace settings::profile
