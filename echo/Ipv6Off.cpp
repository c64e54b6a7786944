/*
 * Looks for an address line in the kernel's list first, since one is enough to return no reason,
 * and only then lets the sysctl choose between two sentences.
 */
#include "Ipv6Off.h"

#include <fstream>

namespace echo {

std::string Ipv6OffReason(const char* addressList, const char* disableSetting)
{
    std::ifstream addresses(addressList);
    if (!addresses)
        return {};
    std::string line;
    while (std::getline(addresses, line)) {
        if (line.find_first_not_of(" \t") != std::string::npos)
            return {};
    }
    std::ifstream setting(disableSetting);
    std::string value;
    // An unreadable setting, or a first line other than exactly "1", falls through to the general
    // sentence.
    if (setting && std::getline(setting, value) && value == "1")
        return "IPv6 is turned off on this machine (sysctl net.ipv6.conf.all.disable_ipv6 = 1): "
               "IPv6 rows are not sent.";
    return "no network interface of this machine has an IPv6 address, not even ::1: IPv6 rows "
           "are not sent.";
}

} // namespace echo
