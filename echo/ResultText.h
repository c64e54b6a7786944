#pragma once
// The texts a run shows, shared by the window and halvoran-sweep.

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

// The most addresses one range may hold (a /8) and the message for a larger one.
inline constexpr uint64_t kMaxRangeAddresses = 16777216;
inline constexpr const char* kRangeTooLargeText = "The range holds more than 16777216 addresses.";

} // namespace echo
