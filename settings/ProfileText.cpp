/*
 * Finds, reads and changes values in INI text held in memory, touching no file itself. The scanner
 * cuts the text into lines, and a section walk sorts each line into header, key line or neither
 * and hands the key lines of the first matching section to callbacks, so lookups, listings and
 * edits agree on which line counts. Lines and entries are views into the caller's text, which has
 * to outlive them. An edit uses their byte offsets to splice a new string, leaving the bytes
 * around the changed line alone. Two copy functions put results into fixed-size, zero-terminated
 * buffers.
 */
#include "ProfileText.h"

#include "DottedQuad.h"

#include <algorithm>
#include <cstring>

namespace settings::profile {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Only A to Z are folded, whatever the locale, so bytes of UTF-8 letters outside ASCII have to
// match exactly.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

// Scanning starts behind a byte order mark, otherwise a header on the first line would not begin
// with '['. The mark stays in the text, so line offsets still count it and can be used to cut the
// original text.
LineScanner::LineScanner(std::string_view text)
    : m_text(text)
    , m_pos(text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0)
{
}

// For "a=1\r\nb=2" the first line has begin 0, end 3 and next 5. The last line has end equal to
// next because no break follows it, which is how WithValue recognises an unterminated line. A
// break at the very end of the text yields no extra empty line.
bool LineScanner::Next(Line& line)
{
    const size_t size = m_text.size();
    if (m_pos >= size)
        return false;
    const char* data = m_text.data();
    size_t end = m_pos;
    while (end < size && data[end] != '\n' && data[end] != '\r')
        ++end;
    size_t next = end;
    if (next < size) {
        if (data[next] == '\r' && next + 1 < size && data[next + 1] == '\n')
            next += 2;
        else
            next += 1;
    }
    line.begin = m_pos;
    line.end = end;
    line.next = next;
    line.content = Trim(m_text.substr(m_pos, end - m_pos));
    m_pos = next;
    return true;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// The last ']' closes the name, so "[a]b]" names "a]b", and text after it is ignored. A line with
// '[' but no ']' is no header and may still be taken as a key line.
std::optional<std::string_view> SectionName(std::string_view content)
{
    if (content.empty() || content.front() != '[')
        return std::nullopt;
    const size_t close = content.rfind(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(content.substr(1, close - 1));
}

// The first '=' splits the line, so "a=b=c" has the value "b=c". One pair of matching quotes is
// removed after trimming, which lets a quoted value keep blanks at its ends; the size check leaves
// a lone quote as it is.
std::optional<Entry> KeyEntry(std::string_view content)
{
    const size_t equals = content.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    std::string_view value = Trim(content.substr(equals + 1));
    if (value.size() >= 2 && value.front() == value.back()
        && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
    return Entry { Trim(content.substr(0, equals)), value };
}

namespace {

// Calls onKey(line, entry) for every key line of the first section named `section`; stops early
// when onKey returns false. onHeader(line) is called for that section's header. Returns whether
// the section was found.
template <class OnHeader, class OnKey>
bool WalkSection(
    std::string_view text, std::string_view section, OnHeader&& onHeader, OnKey&& onKey)
{
    LineScanner scanner(text);
    Line line;
    bool inside = false;
    while (scanner.Next(line)) {
        // Headers are tested before keys, so "[a=b]" opens a section instead of defining a key.
        if (const auto name = SectionName(line.content)) {
            if (inside)
                return true; // only the first matching section counts
            if (EqualNoCase(*name, section)) {
                inside = true;
                onHeader(line);
            }
            continue;
        }
        if (!inside)
            continue;
        if (const auto entry = KeyEntry(line.content)) {
            if (!onKey(line, *entry))
                return true;
        }
    }
    return inside;
}

} // namespace

std::optional<std::vector<Entry>> SectionEntries(std::string_view text, std::string_view section)
{
    std::vector<Entry> entries;
    const bool found = WalkSection(
        text, section, [](const Line&) {},
        [&entries](const Line&, const Entry& entry) {
            entries.push_back(entry);
            return true;
        });
    if (!found)
        return std::nullopt;
    return entries;
}

// The first of several equal keys wins, the same one WithValue replaces. A key with nothing after
// '=' gives an empty value, not nullopt.
std::optional<std::string_view> FindValue(
    std::string_view text, std::string_view section, std::string_view key)
{
    std::optional<std::string_view> value;
    WalkSection(
        text, section, [](const Line&) {},
        [&value, key](const Line&, const Entry& entry) {
            if (!EqualNoCase(entry.name, key))
                return true;
            value = entry.value;
            return false;
        });
    return value;
}

// Digits are read up to the first other character: "12abc" gives 12, "-" gives nullopt, and
// "4294967295" wraps to -1.
std::optional<int32_t> ParseNumber(std::string_view value)
{
    size_t pos = 0;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) {
        negative = value[pos] == '-';
        ++pos;
    }
    if (pos >= value.size() || value[pos] < '0' || value[pos] > '9')
        return std::nullopt;
    uint32_t number = 0; // unsigned, so that wrapping is defined
    for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos)
        number = number * 10U + static_cast<uint32_t>(value[pos] - '0');
    if (negative)
        number = 0U - number;
    return static_cast<int32_t>(number);
}

std::optional<uint32_t> ParseLenientDottedQuad(std::string_view value)
{
    return base::ParseDecimalDottedQuad(value, base::LeadingZeros::Decimal);
}

// The first line break decides for the whole text, and a text without one gets "\n".
std::string_view LineEnding(std::string_view text)
{
    const size_t pos = text.find_first_of("\r\n");
    if (pos == std::string_view::npos || text[pos] == '\n')
        return "\n";
    if (pos + 1 < text.size() && text[pos + 1] == '\n')
        return "\r\n";
    return "\r";
}

std::optional<std::string> WithValue(
    std::string_view text, std::string_view section, std::string_view key, std::string_view value)
{
    // A name with outer blanks would never be found again, since reading trims names. The
    // emptiness test has to come before key.front().
    if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key)
        || HasLineBreak(value) || Trim(section) != section || Trim(key) != key
        || key.find('=') != std::string_view::npos || key.front() == '[')
        return std::nullopt;

    std::optional<Line> header;
    std::optional<Line> lastKey;
    std::optional<Line> match;
    std::string_view matchName;
    WalkSection(
        text, section, [&header](const Line& line) { header = line; },
        [&](const Line& line, const Entry& entry) {
            if (EqualNoCase(entry.name, key)) {
                match = line;
                matchName = entry.name;
                return false;
            }
            // New keys go below the last key line, so blank lines that separate sections stay
            // after them: adding y=2 to "[a]\nx=1\n\n[b]\n" gives "[a]\nx=1\ny=2\n\n[b]\n".
            lastKey = line;
            return true;
        });

    const std::string_view eol = LineEnding(text);
    std::string result;
    result.reserve(text.size() + section.size() + key.size() + value.size() + 8);
    if (match) {
        // The name starts where the trimmed content starts: keep the indentation before it.
        const size_t nameBegin = static_cast<size_t>(match->content.data() - text.data());
        // The file's own spelling of the name is kept, while blanks around '=' go: setting "port"
        // to 90 turns "  Port = 80\r\n" into "  Port=90\r\n".
        result.append(text.substr(0, nameBegin));
        result.append(matchName);
        result.push_back('=');
        result.append(value);
        result.append(text.substr(match->end));
        return result;
    }
    if (header) {
        const Line& anchor = lastKey ? *lastKey : *header;
        result.append(text.substr(0, anchor.end));
        // The anchor's own line ending, or the text's when it is the unterminated last line.
        result.append(
            anchor.next > anchor.end ? text.substr(anchor.end, anchor.next - anchor.end) : eol);
        result.append(key);
        result.push_back('=');
        result.append(value);
        result.append(eol);
        result.append(text.substr(anchor.next));
        return result;
    }
    result.append(text);
    // Behind a lone byte order mark the header follows directly, with no empty line between.
    const bool onlyMark = text == kByteOrderMark;
    if (!text.empty() && !onlyMark && text.back() != '\n' && text.back() != '\r')
        result.append(eol);
    result.push_back('[');
    result.append(section);
    result.push_back(']');
    result.append(eol);
    result.append(key);
    result.push_back('=');
    result.append(value);
    result.append(eol);
    return result;
}

// Cuts to size-1 bytes: "hello" with size 4 stores "hel" and returns 3.
size_t CopyText(std::string_view text, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    const size_t count = std::min(text.size(), size - 1);
    if (count > 0)
        std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return count;
}

size_t CopyNameList(const std::vector<Entry>& entries, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // Handled apart because size - 2 below would wrap around.
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    size_t pos = 0;
    for (const Entry& entry : entries) {
        // Accepting a name only when it and its zero fit in size-1 bytes keeps room for the list's
        // final zero. With "ab", "cd" and size 6, "ab" moves pos to 3; "cd" would need 6 of 5
        // bytes, so room is 1, only 'c' is copied, zeros fill bytes 4 and 5, and 4 is returned.
        if (pos + entry.name.size() + 1 > size - 1) {
            // Does not fit with the final zero: cut here and end with two zeros. The names so
            // far may already reach size-1, leaving no room at all for this one.
            const size_t room = pos < size - 2 ? size - 2 - pos : 0;
            if (room > 0)
                std::memcpy(buffer + pos, entry.name.data(), std::min(room, entry.name.size()));
            buffer[size - 2] = '\0';
            buffer[size - 1] = '\0';
            return size - 2;
        }
        if (!entry.name.empty())
            std::memcpy(buffer + pos, entry.name.data(), entry.name.size());
        pos += entry.name.size();
        buffer[pos++] = '\0';
    }
    buffer[pos] = '\0';
    return pos;
}

} // namespace settings::profile
