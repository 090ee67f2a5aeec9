#pragma once

// RFC 3339 instants that keep the zone offset they were received with, as
// Go's time.Time does when it parses and prints them.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace support {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};  // UTC instant
  int offset_seconds = 0;  // zone offset east of UTC as received
  bool utc_z = true;       // received as "Z" (printed as "Z" again)

  // Equality compares the instant only (Go's Time.Equal).
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
};

// Parses "2006-01-02T15:04:05Z07:00" with optional fractional seconds
// (Go's time.RFC3339Nano accepted on input).
std::expected<Time, std::string> parse_rfc3339(std::string_view text);

// Prints like Go's time.RFC3339Nano: fractional digits only as needed (none
// when whole seconds), "Z" for UTC, else "+hh:mm"/"-hh:mm".
std::string format_rfc3339(const Time& t);

}  // namespace support
