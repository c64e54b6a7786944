// Ipv6OffReason over lists of the kernel's kind written by the test: only a list without any
// address (IPv6 turned off) gives a reason, naming the sysctl when it is what turned IPv6 off.

#include "Ipv6Off.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

struct OffCase {
    const char* name;
    std::optional<std::string> addressList; // nullopt: no such file
    // As with the list, nullopt means the file is not created, whereas an empty string would
    // create an empty file.
    std::optional<std::string> disableSetting;
    std::string reasonPart; // empty: no reason
};

// An empty list and a missing one are different cases: the empty file gives a reason, the missing
// one gives none. The second row shows that a listed address outweighs a setting of 1.
const OffCase kOffCases[] = {
    { "loopback_only", "00000000000000000000000000000001 01 80 10 80       lo\n", "0\n", "" },
    { "a_link_local_address_only", "fe80000000000000000000000000a101 02 40 20 80 veth0\n", "1\n",
        "" },
    { "turned_off_by_the_sysctl", "", "1\n", "sysctl net.ipv6.conf.all.disable_ipv6 = 1" },
    { "no_address_on_any_interface", "", "0\n", "no network interface of this machine has an" },
    { "no_address_and_no_setting", "", std::nullopt, "not even ::1" },
    { "a_blank_line_is_no_address", "\n", "1\n", "IPv6 is turned off on this machine" },
    { "a_kernel_without_ipv6", std::nullopt, std::nullopt, "" },
};

class Ipv6Off : public ::testing::TestWithParam<OffCase> { };

TEST_P(Ipv6Off, ReasonOnlyWithoutAnyAddress)
{
    const OffCase& c = GetParam();
    // mkdtemp replaces the six X characters in place, so the string must be writable, and `dir` is
    // taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "halvoran-ipv6off-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path list = dir / "if_inet6";
    const fs::path setting = dir / "disable_ipv6";
    // The temporary stream closes at the end of its statement, so the content is on disk before
    // Ipv6OffReason opens the file.
    if (c.addressList)
        std::ofstream(list) << *c.addressList;
    if (c.disableSetting)
        std::ofstream(setting) << *c.disableSetting;
    const std::string reason = echo::Ipv6OffReason(list.c_str(), setting.c_str());
    // The result is already held in a string, so the directory can go before the checks.
    fs::remove_all(dir);
    if (c.reasonPart.empty()) {
        EXPECT_EQ(reason, "");
    } else {
        // Only a distinctive part is compared, plus the closing sentence that every reason must
        // contain.
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
        EXPECT_NE(reason.find("IPv6 rows are not sent."), std::string::npos) << reason;
    }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, Ipv6Off, ::testing::ValuesIn(kOffCases),
    [](const ::testing::TestParamInfo<OffCase>& row) { return std::string(row.param.name); });

} // namespace
