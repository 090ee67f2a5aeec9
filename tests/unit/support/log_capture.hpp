#pragma once

// Collects the log lines written while it lives, without their time prefix
// ("YYYY/MM/DD HH:MM:SS "). Safe to read while other threads log.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    support::set_log_sink([this](std::string_view line) {
      std::string s(line);
      if (s.size() >= 20) s.erase(0, 20);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard g(mu_);
      lines_.push_back(s);
    });
  }
  ~LogCapture() { support::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines())
      if (l == text) ++n;
    return n;
  }
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Waits (bounded) until a line equal to text has been logged n times.
  bool wait_for(const std::string& text, int n = 1,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
