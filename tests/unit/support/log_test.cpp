// The operational log: prefix layout, whole lines, concurrent callers.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace {

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    support::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed, or a later log call would append to a dead vector.
  void TearDown() override { support::set_log_sink({}); }
  std::vector<std::string> lines_;  // appended without a lock: the logger serialises calls
};

TEST(LogPrefix, IsLocalDateAndTimeWithTrailingBlank) {
  const auto now = std::chrono::system_clock::now();
  const std::string prefix = support::log_prefix(now);
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << prefix;
  // Fractions of a second never round up into the next second.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  // Starting from a floored time keeps the sum inside the same second. From an unfloored now, say
  // at .500, adding 999 ms would cross into the next one.
  EXPECT_EQ(support::log_prefix(whole + std::chrono::milliseconds(999)), support::log_prefix(whole));
  EXPECT_NE(support::log_prefix(whole + std::chrono::seconds(1)), support::log_prefix(whole));
}

TEST_F(LogSink, WritesOneLinePerCallWithPrefix) {
  support::log_line("plain");
  support::log_line("already ended\n");
  support::logf("tunnel {} on port {}", "web", 8080);
  ASSERT_EQ(lines_.size(), 3u);
  // The dot doesn't match a newline, so a second "\n" added to "already ended\n" would fail the
  // match.
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines_[0], m, shape)) << lines_[0];
  EXPECT_EQ(m[1], "plain");
  ASSERT_TRUE(std::regex_match(lines_[1], m, shape)) << lines_[1];
  EXPECT_EQ(m[1], "already ended");
  ASSERT_TRUE(std::regex_match(lines_[2], m, shape)) << lines_[2];
  EXPECT_EQ(m[1], "tunnel web on port 8080");
}

TEST_F(LogSink, ConcurrentCallersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so all 800 calls
    // have finished before lines_ is read without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) support::logf("thread {} line {} {}", t, i, std::string(64, 'x'));
      });
    }
  }
  ASSERT_EQ(lines_.size(), static_cast<std::size_t>(kThreads * kLines));
  // A line with another thread's text mixed in would break this shape, even if the count were
  // right.
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{64}\n)");
  for (const auto& line : lines_) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
