#pragma once

// RFC 3339 instants that keep the zone offset they were received with, as
// Go's time.Time does when it parses and prints them.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace support {

struct Time {
  // The instant as seconds and nanoseconds since 1970-01-01T00:00:00Z, so
  // that every year from 0000 to 9999 fits (a common "never" is 9999-12-31).
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999999999
  int offset_seconds = 0;  // zone offset east of UTC as received
  bool utc_z = true;       // received as "Z" (a zero offset prints as "Z" either way)

  static Time from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // The instant on the system clock, clamped to what it can hold.
  std::chrono::system_clock::time_point to_sys() const;

  // Equality and order compare the instant only (Go's Time.Equal/Before).
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// Parses "2006-01-02T15:04:05Z07:00" as Go's time.Parse(time.RFC3339, ...)
// does: fractional seconds after the seconds are accepted (period or comma,
// digits after the ninth ignored), the zone is "Z" or "+hh:mm"/"-hh:mm".
// Errors read like Go's, e.g.
//   parsing time "2024-13-01T00:00:00Z": month out of range
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
std::expected<Time, std::string> parse_rfc3339(std::string_view text);

// Prints like Go's time.RFC3339Nano: fractional digits only as needed (none
// when whole seconds), "Z" for UTC, else "+hh:mm"/"-hh:mm".
std::string format_rfc3339(const Time& t);

}  // namespace support
