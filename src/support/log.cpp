#include "support/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "support/quote.hpp"

namespace support {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// std::localtime shares one static buffer; this lock keeps our own callers
// from racing on it.
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string log_prefix(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  {
    std::lock_guard lock(clock_mutex());
    if (const std::tm* local = std::localtime(&seconds)) tm = *local;
  }
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_line(std::string_view message) {
  std::string line = log_prefix(std::chrono::system_clock::now());
  // Carriage returns and escape sequences never reach the terminal or the
  // log file raw, whatever text a message carries; line feeds separate the
  // lines of a message (text from peers has its own escaped beforehand).
  line += shown(message, true);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(log_mutex());
  if (const auto& sink = log_sink()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_log_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace support
