#pragma once
// The texts a run shows, shared by the window and halvoran-sweep.

#include "Address6.h"

#include <cstdint>
#include <string>

namespace echo {

inline constexpr const char* kWaitingText = "Waiting...";
inline constexpr int32_t kNoAnswer = -1; // the value a failed probe reports

// "-" for kNoAnswer, "<10" for 0, otherwise the time in decimal ("%i").
std::string ProbeResultText(int32_t value);

// "Pinged : %-5i    Waiting : %-5i    Ok : %-5i    Failed : %-5i"
std::string FormatStatusLine(int32_t pinged, int32_t waiting, int32_t ok, int32_t failed);

// Dotted quad of an address value (host byte order, first octet in the top byte).
std::string DottedQuad(uint32_t addressHost);

// The message for a range over kMaxRangeAddresses (AddressRange.h).
inline constexpr const char* kRangeTooLargeText = "The range holds more than 16777216 addresses.";

// Status codes of rows that never reached the network, beside the IP_STATUS codes the engine
// reports: a name that did not resolve, a request that could not be sent, and a name that could
// not be looked up at all because the process ran out of descriptors (a local failure that says
// nothing about the name).
inline constexpr uint32_t kStatusNotResolved = 11051;
inline constexpr uint32_t kStatusNotSent = 11052;
inline constexpr uint32_t kStatusLookUpFailed = 11053;

// How a row ended, as halvoran-sweep prints it and the window's tool tip words it.
enum class Outcome { Answer, Timeout, Unreachable, Prohibited, NotResolved, NotSent, LookUpFailed };

// From a result's value (round-trip time or kNoAnswer) and its status code.
Outcome OutcomeOf(int32_t value, uint32_t status);
// "answer", "timeout", "unreachable", "prohibited", "not-resolved", "not-sent", "lookup-failed".
const char* OutcomeName(Outcome outcome);
// Why a row has no answer, in words: "No answer within 5000 ms", "Name not found",
// "Destination host unreachable (from 198.18.1.1)" (`from` in network byte order, 0: unknown),
// "Name not looked up: Too many open files".
// Empty for an answer.
std::string FailureReasonText(int32_t value, uint32_t status, uint32_t from, uint32_t timeoutMs);
// The same for an IPv6 row: the ICMPv6 wording of the status ("No route to destination (from
// fd00:a1::1)"); `from` all zeros: unknown.
std::string FailureReasonText6(
    int32_t value, uint32_t status, const base::Address6& from, uint32_t timeoutMs);

} // namespace echo
