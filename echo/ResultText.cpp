/*
 * Turns a probe row's raw value and status code into the words shown for it. Classification comes
 * first: OutcomeOf reduces the pair to an Outcome, and both failure texts branch on that result
 * before they look at the status again. Outcomes without an ICMP error get a fixed sentence or the
 * time limit, while the rest take a phrase from the status tables plus the address that reported
 * the error, when known. The functions share no state and can be called in any order.
 */
#include "ResultText.h"

#include "IcmpStatus.h"

#include <cstdio>

#include <arpa/inet.h>

namespace echo {

// Only an exact 0 becomes "<10"; other times print unchanged, so 7 gives "7".
std::string ProbeResultText(int32_t value)
{
    if (value == kNoAnswer)
        return "-";
    if (value == 0)
        return "<10";
    return std::to_string(value);
}

std::string FormatStatusLine(int32_t pinged, int32_t waiting, int32_t ok, int32_t failed)
{
    // snprintf returns the untruncated length, which is used as the string's size, so the buffer
    // must hold the longest line. The labels take 45 characters and four 32-bit numbers at most 11
    // each, 89 in all.
    char line[128];
    const int size = std::snprintf(line, sizeof line,
        "Pinged : %-5i    Waiting : %-5i    Ok : %-5i    Failed : %-5i", pinged, waiting, ok,
        failed);
    return std::string(line, static_cast<size_t>(size));
}

std::string DottedQuad(uint32_t addressHost)
{
    char text[16];
    const int size = std::snprintf(text, sizeof text, "%u.%u.%u.%u", addressHost >> 24,
        (addressHost >> 16) & 0xFFu, (addressHost >> 8) & 0xFFu, addressHost & 0xFFu);
    return std::string(text, static_cast<size_t>(size));
}

Outcome OutcomeOf(int32_t value, uint32_t status)
{
    // Both conditions are needed: a row with a time but an error status goes on to the switch and
    // is classed by that status.
    if (value != kNoAnswer && status == IP_SUCCESS)
        return Outcome::Answer;
    switch (status) {
    case IP_SUCCESS: // a failed row without a code of its own
    case IP_REQ_TIMED_OUT:
        return Outcome::Timeout;
    case kStatusNotResolved:
        return Outcome::NotResolved;
    case kStatusNotSent:
        return Outcome::NotSent;
    case kStatusLookUpFailed:
        return Outcome::LookUpFailed;
    case IP_DEST_PROHIBITED:
    case IP_DEST_POLICY_FAILED:
    case IP_DEST_REJECT_ROUTE:
        return Outcome::Prohibited;
    // A code with no case above also lands here, and IcmpErrorText then has a general phrase for
    // it.
    default: // every ICMP error the engine maps
        return Outcome::Unreachable;
    }
}

const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Answer:
        return "answer";
    case Outcome::Timeout:
        return "timeout";
    case Outcome::Unreachable:
        return "unreachable";
    case Outcome::Prohibited:
        return "prohibited";
    case Outcome::NotResolved:
        return "not-resolved";
    case Outcome::NotSent:
        return "not-sent";
    case Outcome::LookUpFailed:
        return "lookup-failed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new Outcome lacks a name.
    return "timeout";
}

namespace {

const char* IcmpErrorText(uint32_t status)
{
    switch (status) {
    case IP_DEST_NET_UNREACHABLE:
        return "Destination net unreachable";
    case IP_DEST_HOST_UNREACHABLE:
        return "Destination host unreachable";
    case IP_DEST_PROHIBITED:
        return "Communication administratively prohibited";
    case IP_DEST_PROT_UNREACHABLE:
        return "Destination protocol unreachable";
    case IP_DEST_PORT_UNREACHABLE:
        return "Destination port unreachable";
    case IP_PACKET_TOO_BIG:
        return "Packet too big";
    case IP_BAD_ROUTE:
        return "Source route failed";
    case IP_TTL_EXPIRED_TRANSIT:
        return "Time to live exceeded in transit";
    case IP_TTL_EXPIRED_REASSEM:
        return "Time to live exceeded during reassembly";
    case IP_PARAM_PROBLEM:
        return "Parameter problem";
    case IP_SOURCE_QUENCH:
        return "Source quench";
    case IP_DEST_POLICY_FAILED:
        return "Source address failed ingress/egress policy";
    case IP_DEST_REJECT_ROUTE:
        return "Reject route to destination";
    case IP_DEST_UNREACHABLE:
        return "Destination unreachable";
    case IP_DEST_SCOPE_MISMATCH:
        return "Beyond scope of source address";
    default:
        return "Error reported by the network";
    }
}

// ICMPv6's words where its codes share a value with IPv4's (RFC 4443's names).
const char* Icmp6ErrorText(uint32_t status)
{
    switch (status) {
    case IP_DEST_NO_ROUTE:
        return "No route to destination";
    case IP_DEST_ADDR_UNREACHABLE:
        return "Address unreachable";
    case IP_HOP_LIMIT_EXCEEDED:
        return "Hop limit exceeded in transit";
    case IP_REASSEMBLY_TIME_EXCEEDED:
        return "Fragment reassembly time exceeded";
    default:
        // Codes without ICMPv6 wording, such as IP_DEST_PROHIBITED, share the IPv4 phrases, whose
        // default ensures the result is never null.
        return IcmpErrorText(status);
    }
}

bool IsZero(const base::Address6& address)
{
    for (const uint8_t byte : address.bytes) {
        if (byte != 0)
            return false;
    }
    return true;
}

// The text of a row that did not reach an ICMP error, or empty when it did.
std::string NonErrorReason(Outcome outcome, uint32_t timeoutMs)
{
    switch (outcome) {
    case Outcome::Answer:
        return {};
    case Outcome::Timeout:
        // The limit passed in by the caller, not a measured time.
        return "No answer within " + std::to_string(timeoutMs) + " ms";
    case Outcome::NotResolved:
        return "Name not found";
    case Outcome::NotSent:
        return "The request could not be sent";
    case Outcome::LookUpFailed:
        return "Name not looked up: Too many open files";
    case Outcome::Unreachable:
    case Outcome::Prohibited:
        // Both callers handle these two themselves, since their text needs the status and the
        // sender.
        break;
    }
    return {};
}

} // namespace

std::string FailureReasonText(int32_t value, uint32_t status, uint32_t from, uint32_t timeoutMs)
{
    const Outcome outcome = OutcomeOf(value, status);
    if (outcome != Outcome::Unreachable && outcome != Outcome::Prohibited)
        return NonErrorReason(outcome, timeoutMs);
    std::string text = IcmpErrorText(status);
    if (from != 0)
        text += " (from " + DottedQuad(ntohl(from)) + ")";
    return text;
}

std::string FailureReasonText6(
    int32_t value, uint32_t status, const base::Address6& from, uint32_t timeoutMs)
{
    const Outcome outcome = OutcomeOf(value, status);
    if (outcome != Outcome::Unreachable && outcome != Outcome::Prohibited)
        return NonErrorReason(outcome, timeoutMs);
    std::string text = Icmp6ErrorText(status);
    // An all-zero sender means unknown, so the phrase stands without a "from" part.
    if (!IsZero(from))
        text += " (from " + base::FormatAddress6(from) + ")";
    return text;
}

} // namespace echo
