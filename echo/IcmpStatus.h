#pragma once
// The status codes a reply record carries, as the platform's IP_STATUS values: shared by the
// echo service, the packet reader that turns ICMP errors into them and the texts that show them.

#include <cstdint>

namespace echo {

enum : uint32_t {
    IP_SUCCESS = 0,
    IP_BUF_TOO_SMALL = 11001,
    IP_DEST_NET_UNREACHABLE = 11002,
    IP_DEST_HOST_UNREACHABLE = 11003,
    IP_DEST_PROT_UNREACHABLE = 11004,
    IP_DEST_PORT_UNREACHABLE = 11005,
    IP_NO_RESOURCES = 11006,
    IP_BAD_OPTION = 11007,
    IP_HW_ERROR = 11008,
    IP_PACKET_TOO_BIG = 11009,
    IP_REQ_TIMED_OUT = 11010,
    IP_BAD_REQ = 11011,
    IP_BAD_ROUTE = 11012,
    IP_TTL_EXPIRED_TRANSIT = 11013,
    IP_TTL_EXPIRED_REASSEM = 11014,
    IP_PARAM_PROBLEM = 11015,
    IP_SOURCE_QUENCH = 11016,
    IP_OPTION_TOO_BIG = 11017,
    IP_BAD_DESTINATION = 11018,
    IP_GENERAL_FAILURE = 11050,
    // Not a platform code: a destination-unreachable whose code says a filter refused the
    // request (communication administratively prohibited: ICMP codes 9, 10 and 13). The platform
    // folds it into host unreachable; a user must tell a firewall from a missing host.
    IP_DEST_PROHIBITED = 11054,
};

} // namespace echo
