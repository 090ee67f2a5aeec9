#pragma once

#include <chrono>
#include <string>

namespace support {

// The duration in Go's time.Duration.String notation: "5s", "1m20s", "2m0s",
// "1h0m0s", "1.5s", "300ms", "0s"; negative durations get a leading '-'.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace support
