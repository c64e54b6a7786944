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

    // ICMPv6 errors, with the platform's IPv6 names. Where the platform gives an IPv6 error the
    // value of an IPv4 one (no route is 11002, like net unreachable), the value is shared and the
    // family of the row words the text (FailureReasonText6).
    IP_DEST_NO_ROUTE = 11002, // destination unreachable, code 0
    IP_DEST_ADDR_UNREACHABLE = 11003, // code 3 (no neighbour answered)
    // IP_DEST_PORT_UNREACHABLE (11005): code 4; IP_DEST_PROHIBITED (11054): code 1.
    IP_HOP_LIMIT_EXCEEDED = 11013, // time exceeded, code 0
    IP_REASSEMBLY_TIME_EXCEEDED = 11014, // time exceeded, code 1
    IP_PARAMETER_PROBLEM = 11015,
    // IP_PACKET_TOO_BIG (11009): packet too big.
    IP_DEST_UNREACHABLE = 11040, // a destination-unreachable code without a name of its own
    IP_DEST_SCOPE_MISMATCH = 11045, // code 2: beyond the scope of the source address
    // Not platform codes: destination-unreachable codes 5 (the source address failed an ingress
    // or egress policy) and 6 (a reject route to the destination), which the platform has no
    // names for. Both say a rule refused the request, as IP_DEST_PROHIBITED does.
    IP_DEST_POLICY_FAILED = 11055,
    IP_DEST_REJECT_ROUTE = 11056,
};

} // namespace echo
