// IPv6 address texts as every layer reads and writes them (base/Address6.h): what each text
// reads as, written back in the compressed form, and the texts refused. A row that reads where
// it should be refused (or the other way round) is a reader that takes what inet_pton does not,
// or that drops the brackets or the zone a user typed.

#include "Address6.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <net/if.h>

namespace {

struct TextCase {
    const char* name;
    const char* text;
    const char* formatted; // nullptr: refused
    uint32_t scope = 0; // the zone's interface index
};

// The loopback interface is index 1 in every network namespace, so "%lo" always names it.
const TextCase kTextCases[] = {
    { "loopback", "::1", "::1" },
    { "unspecified", "::", "::" },
    { "all_groups_written_out", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1" },
    { "upper_case_hex", "FD00:A1::FFFF", "fd00:a1::ffff" },
    { "longest_zero_run_compressed", "fd00:0:0:1:0:0:0:1", "fd00:0:0:1::1" },
    { "first_of_equal_runs_compressed", "fd00:0:0:1:2:0:0:1", "fd00::1:2:0:0:1" },
    { "one_zero_group_not_compressed", "fd00:1:2:3:4:5:0:7", "fd00:1:2:3:4:5:0:7" },
    { "embedded_dotted_quad", "::ffff:127.0.0.1", "::ffff:127.0.0.1" },
    { "brackets", "[fd00:a1::2]", "fd00:a1::2" },
    { "brackets_around_loopback", "[::1]", "::1" },
    { "zone_by_name", "fe80::1%lo", "fe80::1%lo", 1 },
    { "zone_by_index", "fe80::1%1", "fe80::1%lo", 1 },
    { "zone_inside_brackets", "[fe80::1%lo]", "fe80::1%lo", 1 },
    { "zone_index_of_no_interface_kept", "fe80::1%999999", "fe80::1%999999", 999999 },
    { "zone_on_a_global_address", "fd00::1%lo", "fd00::1%lo", 1 },
    // Refused.
    { "empty", "", nullptr },
    { "empty_brackets", "[]", nullptr },
    { "open_bracket_only", "[::1", nullptr },
    { "close_bracket_only", "::1]", nullptr },
    { "zone_outside_the_brackets", "[fe80::1]%lo", nullptr },
    { "two_double_colons", "fd00::1::2", nullptr },
    { "group_of_five_digits", "fd000::1", nullptr },
    { "nine_groups", "1:2:3:4:5:6:7:8:9", nullptr },
    { "seven_groups_without_double_colon", "1:2:3:4:5:6:7", nullptr },
    { "not_hex", "fd00::g", nullptr },
    { "leading_blank", " ::1", nullptr },
    { "trailing_blank", "::1 ", nullptr },
    { "dotted_quad_alone", "127.0.0.1", nullptr },
    { "bad_embedded_dotted_quad", "::ffff:127.0.0.256", nullptr },
    { "host_name", "localhost", nullptr },
    { "single_colon", ":", nullptr },
    { "triple_colon", ":::", nullptr },
    { "empty_zone", "fe80::1%", nullptr },
    { "zone_of_no_interface", "fe80::1%nosuch0", nullptr },
    { "zone_index_zero", "fe80::1%0", nullptr },
    { "zone_index_of_ten_digits", "fe80::1%1234567890", nullptr },
    { "zone_longer_than_an_interface_name", "fe80::1%abcdefghijklmnop", nullptr },
    { "prefix_length", "fd00::/64", nullptr },
    { "port_after_brackets", "[::1]:80", nullptr },
};

class Address6Texts : public ::testing::TestWithParam<TextCase> { };

TEST_P(Address6Texts, ReadAndWrittenBack)
{
    const TextCase& c = GetParam();
    const auto address = base::ParseAddress6(c.text);
    if (c.formatted == nullptr) {
        EXPECT_FALSE(address.has_value()) << base::FormatAddress6(*address);
        return;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->scope, c.scope);
    EXPECT_EQ(base::FormatAddress6(*address), c.formatted);
    // The written text reads as the same address again: a list written from parsed hosts
    // round-trips.
    EXPECT_EQ(base::ParseAddress6(base::FormatAddress6(*address)), address);
    // Without its zone the text is the address alone.
    const std::string plain(c.formatted);
    EXPECT_EQ(base::FormatAddress6(*address, false), plain.substr(0, plain.find('%')));
}

INSTANTIATE_TEST_SUITE_P(Texts, Address6Texts, ::testing::ValuesIn(kTextCases),
    [](const ::testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

base::Address6 Parsed(const char* text)
{
    const auto address = base::ParseAddress6(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(base::Address6 {});
}

TEST(Address6, PlusCarriesAcrossGroupsAndWraps)
{
    const struct {
        const char* name;
        const char* first;
        uint64_t offset;
        const char* expected;
    } cases[] = {
        { "zero", "fd00::1", 0, "fd00::1" },
        { "within_a_byte", "fd00::1", 5, "fd00::6" },
        { "across_a_byte", "fd00::ff", 1, "fd00::100" },
        { "across_a_group", "fd00::ffff", 1, "fd00::1:0" },
        { "a_slash_104", "fd00::", 16777215, "fd00::ff:ffff" },
        { "across_the_64_bit_halves", "fd00:0:0:1:ffff:ffff:ffff:ffff", 1, "fd00:0:0:2::" },
        { "largest_offset", "::", UINT64_MAX, "::ffff:ffff:ffff:ffff" },
        { "wraps_past_the_last_address", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 2, "::1" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::FormatAddress6(Parsed(c.first).Plus(c.offset)), c.expected);
    }
    // The zone goes with the address.
    EXPECT_EQ(Parsed("fe80::1%lo").Plus(1).scope, 1u);
}

TEST(Address6, HalvesKindsAndLooks)
{
    const base::Address6 address = Parsed("fd00:a1:2:3:4:5:6:7");
    EXPECT_EQ(address.High64(), 0xfd0000a100020003u);
    EXPECT_EQ(address.Low64(), 0x0004000500060007u);
    const struct {
        const char* text;
        bool linkLocal;
        bool v4Mapped;
    } kinds[] = {
        { "fe80::1", true, false },
        { "febf:ffff::1", true, false },
        { "fec0::1", false, false },
        { "fd00::1", false, false },
        { "::ffff:127.0.0.1", false, true },
        { "::127.0.0.1", false, false },
        { "::1", false, false },
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(Parsed(k.text).LinkLocal(), k.linkLocal);
        EXPECT_EQ(Parsed(k.text).V4Mapped(), k.v4Mapped);
    }
    for (const char* v6 : { "::1", "[fd00::1]", "fd00::zz", "a:b" })
        EXPECT_TRUE(base::LooksLikeAddress6(v6)) << v6;
    for (const char* other : { "127.0.0.1", "localhost", "", "fd00" })
        EXPECT_FALSE(base::LooksLikeAddress6(other)) << other;
}

} // namespace
