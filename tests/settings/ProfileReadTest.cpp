// Reading: one table, each row a file text and the expected result of one call.

#include "CacheFile.h"
#include "Profile.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

using namespace std::string_literals;

namespace settings {
namespace {

using test_files::TempDir;

using Call = std::function<std::string(const std::string& file)>;

// Takes the address as a number whose top byte is the first octet. 3232235521 is 0xC0A80001 and
// gives 192.168.0.1. Address and settings rows compare this text, so a mismatch reads as an
// address and not as a large number.
std::string Dotted(uint32_t address)
{
    // The type is unsigned, so shifting right by 24 brings in zeros and the first octet needs no
    // mask. The other octets still have higher bits above them and are cut with 255.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "."
        + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The value as the buffer holds it (embedded zeros included), checked to be zero-terminated.
Call Str(
    const char* section, const char* key, size_t size = 256, const char* fallback = "(default)")
{
    // The copy capture keeps the pointers, not the characters they point to. The returned call
    // runs long after the row was built, so section, key and fallback must be string literals or
    // live as long as the table.
    return [=](const std::string& file) {
        std::string buffer(size + 1, '#'); // one guard byte past the end
        const size_t n = GetPrivateProfileString(section, key, fallback, buffer.data(), size, file);
        if (buffer.back() != '#')
            return "written past the buffer"s;
        // n counts the characters without the closing zero, so size - 1 is its highest good value:
        // a 30-letter value in 24 bytes gives 23. The range is tested first, which keeps buffer[n]
        // inside the string when n is wrong.
        if (n >= size || buffer[n] != '\0')
            return "bad length " + std::to_string(n);
        // Cutting by length and not at the first zero keeps a value such as a, zero, b at its full
        // three characters. The row for it therefore expects a literal with the s suffix.
        return buffer.substr(0, n);
    };
}

// The key name listing: the return value and the whole buffer, zeros shown as '|' and bytes
// never written as '#'.
Call List(const char* section, size_t size, const char* fallback = "__EMPTY__")
{
    // A row's expected text has the returned count, a space, then exactly size characters. For
    // keys a and b in 12 bytes that is "4 a|b||#######": two names with a zero each make 4, the
    // extra closing zero is not counted, and 7 bytes stay untouched.
    return [=](const std::string& file) {
        std::string buffer(size + 1, '#'); // one guard byte past the end
        // The null key asks for the names of the section's keys in place of one value. When there
        // are none the fallback comes back as plain text with one closing zero, so "__EMPTY__" in
        // 12 bytes gives 9, the text, one '|' and two '#'.
        const size_t n
            = GetPrivateProfileString(section, nullptr, fallback, buffer.data(), size, file);
        if (buffer.back() != '#')
            return "written past the buffer"s;
        // The guard has done its work and would otherwise show as an extra '#' at the end of each
        // expected text.
        buffer.pop_back();
        // The whole buffer is walked, not just the first n bytes, so the closing zeros and the
        // untouched tail are part of the comparison too. A listing cut to 7 bytes reads "abc|d||"
        // and returns 5, which is the size less the two closing zeros.
        for (char& c : buffer) {
            if (c == '\0')
                c = '|';
        }
        return std::to_string(n) + " " + buffer;
    };
}

// No row using this call writes 5000 in its file, so a result of 5000 shows that the fallback was
// taken. Zero could not show that, because "-0" and "0x1F" really read as 0.
Call Int(const char* section, const char* key, int32_t fallback = 5000)
{
    return [=](const std::string& file) {
        return std::to_string(GetPrivateProfileInt(section, key, fallback, file));
    };
}

Call Address(const char* key, uint32_t fallback = kDefaultIpFrom)
{
    return [=](const std::string& file) { return Dotted(ReadAddressSetting(key, fallback, file)); };
}

Call Count(const char* section = kHostSection)
{
    return [=](const std::string& file) { return std::to_string(CountProfileKeys(section, file)); };
}

// Each name is followed by '|', the last one too, so an empty name would still be visible as a
// bare '|'. Order, letter case and repeats stay as returned: z, A, m, A gives "z|A|m|A|".
Call Names(const char* section)
{
    return [=](const std::string& file) {
        std::string out;
        for (const std::string& name : GetProfileKeyNames(section, file))
            out += name + "|";
        return out;
    };
}

// Gives the entries as key=host with single spaces between them, in the order of the returned
// list. An empty string means that the read succeeded and found no entries.
Call Hosts()
{
    return [](const std::string& file) {
        const auto list = ReadCacheHostList(file);
        // The parentheses keep an error text apart from an empty list, which gives an empty
        // string.
        if (!list)
            return "(" + list.error() + ")";
        std::string out;
        // The space goes in front of each entry but the first, decided by whether anything has
        // been added yet, so no trailing space has to be removed.
        for (const CacheEntry& entry : *list)
            out += (out.empty() ? "" : " ") + std::to_string(entry.key) + "=" + entry.host;
        return out;
    };
}

// For long lists: how many entries, and the first and last.
Call HostSummary()
{
    return [](const std::string& file) {
        const auto read = ReadCacheHostList(file);
        if (!read)
            return "(" + read.error() + ")";
        const auto& list = *read;
        // front() and back() are undefined on an empty list, so this case must leave before they
        // are used.
        if (list.empty())
            return "none"s;
        // Entries between the ends are not shown, but one that was dropped lowers the count.
        return std::to_string(list.size()) + " entries, " + std::to_string(list.front().key) + "="
            + list.front().host + " .. " + std::to_string(list.back().key) + "=" + list.back().host;
    };
}

Call Settings()
{
    return [](const std::string& file) {
        const CacheSettings values = ReadCacheSettings(file);
        return Dotted(values.ipFrom) + " " + Dotted(values.ipTo) + " "
            + std::to_string(values.timeout);
    };
}

// Builds keys 1 to count with hosts h1 to h-count, so each host can be told from its key. A count
// of 2 gives the header, then 1=h1 and 2=h2, each on its own line.
std::string NumberedKeys(int count)
{
    std::string text = "[IP-cache]\n";
    for (int i = 1; i <= count; ++i)
        text += std::to_string(i) + "=h" + std::to_string(i) + "\n";
    return text;
}

// The listing of keys 1..count in 1,024 bytes: names 1 to 282 whole, "283" cut to "28", two zeros.
std::string Listing283()
{
    // Names 1 to 9 take 2 bytes each with their zero, 10 to 99 take 3 and 100 to 282 take 4: 18 +
    // 270 + 732 = 1020. The four bytes left of 1,024 hold "28" and two zeros.
    std::string list;
    for (int i = 1; i <= 282; ++i)
        list += std::to_string(i) + "|";
    list += "28||";
    // The returned count leaves out the two closing zeros, so 1,024 bytes give 1022.
    return std::to_string(list.size() - 2) + " " + list;
}

// One row is one test. The file's text and the call are kept apart so that the same text can be
// read in several ways, for example counted, listed and read as hosts.
struct ReadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A text with zero bytes needs the s suffix, since a plain literal would be converted only up
    // to its first zero. An empty string would be an existing file without content, which is a
    // different case from nullopt.
    std::optional<std::string> text; // nullopt: no file at all
    Call call;
    std::string expected;
};

// Number rows follow arithmetic modulo 2^32, then the signed reading: 4294967301 is 2^32 + 5 and
// gives 5, while 2147483648 is 2^31 and gives -2147483648. Twenty nines leave 1661992959, below
// 2^31 and so positive. In the last row the literal is split after \0 because "\034" would be one
// octal escape and not a zero byte followed by 34.
const ReadCase kReadCases[] = {
    // The cache file's own edge cases.
    { "keys_1_2_5_count_3", "[IP-cache]\n1=a\n2=b\n5=e\n", Count(), "3" },
    { "keys_1_2_5_read_1_and_2", "[IP-cache]\n1=a\n2=b\n5=e\n", Hosts(), "1=a 2=b" },
    { "keys_a_b_count_2", "[IP-cache]\na=x\nb=y\n", Count(), "2" },
    { "keys_a_b_read_nothing", "[IP-cache]\na=x\nb=y\n", Hosts(), "" },
    { "empty_marker_first_counts_0", "[IP-cache]\n__EMPTY__=x\n1=a\n2=b\n", Count(), "0" },
    { "empty_marker_first_reads_nothing", "[IP-cache]\n__EMPTY__=x\n1=a\n", Hosts(), "" },
    { "empty_marker_later_counts", "[IP-cache]\n1=a\n__EMPTY__=x\n", Count(), "2" },
    { "empty_marker_other_case_counts", "[IP-cache]\n__empty__=x\n1=a\n", Count(), "2" },
    { "section_without_keys_counts_0", "[IP-cache]\n; none yet\n\n[Halvoran]\nTimeout=1\n", Count(),
        "0" },
    { "missing_section_counts_0", "[Halvoran]\nTimeout=1\n", Count(), "0" },
    { "missing_file_counts_0", std::nullopt, Count(), "0" },
    { "entry_of_30_read_as_23", "[IP-cache]\n1=abcdefghijklmnopqrstuvwxyz1234\n", Hosts(),
        "1=abcdefghijklmnopqrstuvw" },
    { "entry_of_30_in_24_bytes", "[IP-cache]\n1=abcdefghijklmnopqrstuvwxyz1234\n",
        Str("IP-cache", "1", 24), "abcdefghijklmnopqrstuvw" },
    { "entry_of_23_whole", "[IP-cache]\n1=abcdefghijklmnopqrstuvw\n", Hosts(),
        "1=abcdefghijklmnopqrstuvw" },
    { "empty_entry_skipped", "[IP-cache]\n1=\n2=b\n", Hosts(), "2=b" },
    { "ipfrom_negative_is_192_168_0_1", "[Halvoran]\nIpFrom=-1062731775\n", Address("IpFrom", 0),
        "192.168.0.1" },
    { "settings_as_written", "[Halvoran]\nIpFrom=-1062731775\nIpTo=-1062731521\nTimeout=5000\n",
        Settings(), "192.168.0.1 192.168.0.255 5000" },
    { "settings_other_values", "[Halvoran]\nIpFrom=167772161\nIpTo=-1\nTimeout=250\n", Settings(),
        "10.0.0.1 255.255.255.255 250" },
    { "settings_missing_file", std::nullopt, Settings(), "192.168.0.1 192.168.0.255 5000" },
    { "settings_missing_keys", "[Halvoran]\nOther=1\n", Settings(),
        "192.168.0.1 192.168.0.255 5000" },
    { "keys_283_all_counted", NumberedKeys(283), Count(), "283" },
    { "keys_283_all_read", NumberedKeys(283), HostSummary(), "283 entries, 1=h1 .. 283=h283" },
    { "keys_283_listing_cut_in_1024", NumberedKeys(283), List("IP-cache", 1024), Listing283() },
    { "keys_1000_all_counted", NumberedKeys(1000), Count(), "1000" },
    { "keys_1000_all_read", NumberedKeys(1000), HostSummary(), "1000 entries, 1=h1 .. 1000=h1000" },

    // Key name listing.
    { "listing_fits", "[S]\na=1\nb=2\n", List("S", 12), "4 a|b||#######" },
    { "listing_cut_short", "[S]\nabc=1\nde=2\n", List("S", 7), "5 abc|d||" },
    { "listing_cut_after_whole_name", "[S]\nab=1\nc=2\n", List("S", 4), "2 ab||" },
    { "listing_cut_at_buffer_end", "[S]\nab=1\ncd=2\nef=3\n", List("S", 7), "5 ab|cd||" },
    { "listing_missing_section", "[T]\na=1\n", List("S", 12), "9 __EMPTY__|##" },
    { "listing_section_without_keys", "[S]\n;x\n", List("S", 12), "9 __EMPTY__|##" },
    { "listing_size_1", "[S]\na=1\n", List("S", 1), "0 |" },
    { "names_in_file_order", "[S]\nz=1\nA=2\nm=3\nA=4\n", Names("S"), "z|A|m|A|" },

    // Line endings and the byte order mark.
    { "crlf", "[IP-cache]\r\n1=a\r\n2=b\r\n", Hosts(), "1=a 2=b" },
    { "cr_only", "[IP-cache]\r1=a\r2=b", Hosts(), "1=a 2=b" },
    { "mixed_endings", "[IP-cache]\r\n1=a\n2=b\r3=c", Hosts(), "1=a 2=b 3=c" },
    { "crlf_value_has_no_cr", "[Halvoran]\r\nTimeout=12\r\n", Str("Halvoran", "Timeout"), "12" },
    { "byte_order_mark_skipped", "\xEF\xBB\xBF[IP-cache]\n1=a\n", Hosts(), "1=a" },
    { "byte_order_mark_later_is_text", "\n\xEF\xBB\xBF[IP-cache]\n1=a\n", Count(), "0" },
    { "blank_lines_ignored", "\n\n[IP-cache]\n\n1=a\n\n\n2=b\n\n", Count(), "2" },

    // Case, duplicates, white space.
    { "section_case", "[ip-CACHE]\n1=a\n", Hosts(), "1=a" },
    { "key_case", "[Halvoran]\ntimeOUT=7\n", Int("Halvoran", "Timeout"), "7" },
    { "duplicate_key_first_wins", "[Halvoran]\nTimeout=1\nTimeout=2\n", Int("Halvoran", "Timeout"),
        "1" },
    { "duplicate_keys_all_counted", "[IP-cache]\n1=a\n1=b\n", Count(), "2" },
    { "duplicate_host_key_first_wins", "[IP-cache]\n1=a\n1=b\n", Hosts(), "1=a" },
    { "duplicate_section_first_wins_count", "[IP-cache]\n1=a\n[X]\n[ip-cache]\n2=b\n3=c\n", Count(),
        "1" },
    { "duplicate_section_first_wins_read", "[IP-cache]\n1=a\n[X]\n[IP-cache]\n2=b\n",
        Str("IP-cache", "2"), "(default)" },
    { "white_space_trimmed", "  [ IP-cache ]  \n \t 1  =  a b \t \n", Hosts(), "1=a b" },
    { "key_before_any_section", "1=a\n[IP-cache]\n", Count(), "0" },

    // Comments, odd lines, '=' in values.
    { "comments_are_no_keys", "; hosts\n[IP-cache]\n; the first\n# the second\n1=a\n", Count(),
        "1" },
    { "comment_with_equals_is_a_key", "[IP-cache]\n;1=x\n1=a\n", Names("IP-cache"), ";1|1|" },
    { "line_without_equals", "[IP-cache]\nhost\n1=a\n", Count(), "1" },
    { "header_without_bracket_is_text", "[IP-cache\n1=a\n", Count(), "0" },
    { "header_name_runs_to_last_bracket", "[a]b] ; note\nk=v\n", Str("a]b", "k"), "v" },
    { "header_with_trailing_text", "[IP-cache] ; hosts\n1=a\n", Hosts(), "1=a" },
    { "value_with_equals", "[IP-cache]\n1=a=b\n", Str("IP-cache", "1"), "a=b" },
    { "value_keeps_semicolon", "[IP-cache]\n1=host ; note\n", Str("IP-cache", "1"), "host ; note" },
    { "empty_key_name_counts", "[IP-cache]\n=x\n1=a\n", Count(), "2" },
    { "empty_value_not_default", "[S]\nk=\n", Str("S", "k"), "" },

    // Quotes.
    { "double_quotes_removed", "[S]\nk=\" a b \"\n", Str("S", "k"), " a b " },
    { "single_quotes_removed", "[S]\nk='x'\n", Str("S", "k"), "x" },
    { "unmatched_quotes_kept", "[S]\nk=\"x'\n", Str("S", "k"), "\"x'" },
    { "lone_quote_kept", "[S]\nk=\"\n", Str("S", "k"), "\"" },
    { "empty_quotes_empty", "[S]\nk=\"\"\n", Str("S", "k"), "" },
    { "inner_quote_kept", "[S]\nk=\"a\"b\"\n", Str("S", "k"), "a\"b" },

    // Buffer sizes and defaults.
    { "missing_key_default", "[S]\nk=v\n", Str("S", "other", 256, "dflt"), "dflt" },
    { "missing_file_default", std::nullopt, Str("S", "k", 256, "dflt"), "dflt" },
    { "default_cut_to_size", "[S]\n", Str("S", "k", 3, "dflt"), "df" },
    { "value_cut_to_size", "[S]\nk=abcdef\n", Str("S", "k", 4), "abc" },
    { "size_1_gives_empty", "[S]\nk=abcdef\n", Str("S", "k", 1), "" },

    // Numbers.
    { "number_plain", "[Halvoran]\nTimeout=250\n", Int("Halvoran", "Timeout"), "250" },
    { "number_plus", "[Halvoran]\nTimeout=+12\n", Int("Halvoran", "Timeout"), "12" },
    { "number_minus", "[Halvoran]\nTimeout=-12\n", Int("Halvoran", "Timeout"), "-12" },
    { "number_minus_zero", "[Halvoran]\nTimeout=-0\n", Int("Halvoran", "Timeout"), "0" },
    { "number_wraps_2_32", "[Halvoran]\nTimeout=4294967301\n", Int("Halvoran", "Timeout"), "5" },
    { "number_wraps_to_negative", "[Halvoran]\nTimeout=2147483648\n", Int("Halvoran", "Timeout"),
        "-2147483648" },
    { "number_negative_wraps", "[Halvoran]\nTimeout=-4294967295\n", Int("Halvoran", "Timeout"),
        "1" },
    { "number_twenty_digits", "[Halvoran]\nTimeout=99999999999999999999\n",
        Int("Halvoran", "Timeout"), "1661992959" },
    { "number_trailing_text", "[Halvoran]\nTimeout=12abc\n", Int("Halvoran", "Timeout"), "12" },
    { "number_stops_at_space", "[Halvoran]\nTimeout=5 6\n", Int("Halvoran", "Timeout"), "5" },
    { "number_hex_is_zero", "[Halvoran]\nTimeout=0x1F\n", Int("Halvoran", "Timeout"), "0" },
    { "number_quoted", "[Halvoran]\nTimeout='12'\n", Int("Halvoran", "Timeout"), "12" },
    { "number_none_default", "[Halvoran]\nTimeout=abc\n", Int("Halvoran", "Timeout"), "5000" },
    { "number_empty_default", "[Halvoran]\nTimeout=\n", Int("Halvoran", "Timeout"), "5000" },
    { "number_sign_only_default", "[Halvoran]\nTimeout=-\n", Int("Halvoran", "Timeout"), "5000" },
    { "number_two_signs_default", "[Halvoran]\nTimeout=--5\n", Int("Halvoran", "Timeout"), "5000" },
    { "number_space_after_sign_default", "[Halvoran]\nTimeout=- 5\n", Int("Halvoran", "Timeout"),
        "5000" },
    { "number_missing_key_default", "[Halvoran]\n", Int("Halvoran", "Timeout", -7), "-7" },
    { "damaged_timeout_keeps_default", "[Halvoran]\nTimeout=fast\n", Settings(),
        "192.168.0.1 192.168.0.255 5000" },
    { "timeout_dotted_is_a_number", "[Halvoran]\nTimeout=192.168.0.1\n", Int("Halvoran", "Timeout"),
        "192" },

    // Addresses: the signed decimal, or a dotted quad.
    { "address_dotted_quad", "[Halvoran]\nIpFrom=10.1.2.3\n", Address("IpFrom"), "10.1.2.3" },
    { "address_dotted_high", "[Halvoran]\nIpTo=255.255.255.254\n", Address("IpTo"),
        "255.255.255.254" },
    { "address_dotted_leading_zeros", "[Halvoran]\nIpTo= 192.168.000.010 \n", Address("IpTo"),
        "192.168.0.10" },
    { "address_dotted_in_settings", "[Halvoran]\nIpFrom=127.0.0.1\nIpTo=127.0.0.9\n", Settings(),
        "127.0.0.1 127.0.0.9 5000" },
    { "address_three_parts_is_a_number", "[Halvoran]\nIpFrom=1.2.3\n", Address("IpFrom"),
        "0.0.0.1" },
    { "address_octet_256_is_a_number", "[Halvoran]\nIpFrom=1.2.3.256\n", Address("IpFrom"),
        "0.0.0.1" },
    { "address_five_parts_is_a_number", "[Halvoran]\nIpFrom=1.2.3.4.5\n", Address("IpFrom"),
        "0.0.0.1" },
    { "address_not_a_number_default", "[Halvoran]\nIpFrom=gateway\n", Address("IpFrom"),
        "192.168.0.1" },
    { "address_unsigned_decimal", "[Halvoran]\nIpFrom=3232235521\n", Address("IpFrom"),
        "192.168.0.1" },

    // Zero bytes inside the text.
    { "zero_byte_cuts_host", "[IP-cache]\n1=a\0b\n2=\0\n3=ok\n"s, Hosts(), "1=a 3=ok" },
    { "zero_byte_value_raw", "[IP-cache]\n1=a\0b\n"s, Str("IP-cache", "1"), "a\0b"s },
    { "zero_byte_in_section_name", "[Hal\0voran]\nTimeout=1\n"s, Int("Halvoran", "Timeout"),
        "5000" },
    { "zero_byte_stops_number",
        "[Halvoran]\nTimeout=12\0"
        "34\n"s,
        Int("Halvoran", "Timeout"), "12" },
};

// Failures name the row instead of dumping its bytes.
void PrintTo(const ReadCase& row, std::ostream* out)
{
    *out << row.name;
}

class ProfileRead : public ::testing::TestWithParam<ReadCase> { };

// Runs once for each row with a directory of its own, so no row sees a file that another one
// wrote.
TEST_P(ProfileRead, GivesExpectedResult)
{
    const ReadCase& row = GetParam();
    TempDir dir;
    const std::string file = dir.Path("IP.cache");
    // Without a text the path is still passed to the call, but nothing has been created there.
    if (row.text)
        test_files::WriteFile(file, *row.text);
    // A wrong result does not end the test here, so the comparison of the file still runs. For a
    // row without a text both sides of that comparison are nullopt, so a read that created the
    // file would fail it.
    EXPECT_EQ(row.call(file), row.expected);
    // Reading never changes the file.
    EXPECT_EQ(test_files::ReadFile(file), row.text);
}

// The lambda replaces the default numeric suffix with the row's name, so a row can be picked by a
// filter such as *number_plus and keeps its name when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, ::testing::ValuesIn(kReadCases),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace settings
