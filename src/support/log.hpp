#pragma once

// The operational log of the long-running client: one line per call on
// standard error, each prefixed with the local time as "YYYY/MM/DD HH:MM:SS ".
// Lines are written whole with a single write even when many threads log at
// once. Tests can redirect the sink.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace support {

// "YYYY/MM/DD HH:MM:SS " for the given instant in local time.
std::string log_prefix(std::chrono::system_clock::time_point t);

// Writes prefix + message (+ '\n' unless the message already ends in one).
void log_line(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where whole log lines (prefix included) go; an empty function
// restores standard error. For tests.
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace support
