#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ferrovel {

// Splits a byte stream into lines the way the event stream is read: a line
// ends at '\n', a '\r' right before it is dropped, and a line together with
// its '\n' may take at most `limit` bytes. Pure: no I/O.
class LineSplitter {
 public:
  static constexpr std::size_t kDefaultLimit = 65536;
  static constexpr std::string_view kTooLong = "bufio.Scanner: token too long";
  explicit LineSplitter(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Feeds bytes; calls on_line for every complete line. Returns false when
  // a line exceeded the limit (reading must stop) or when on_line returned
  // false (the caller asked to stop).
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
  // End of stream: hands over the last line when it did not end in '\n'.
  bool finish(const std::function<bool(std::string_view)>& on_line);
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t limit_;
  std::string pending_;
  bool overflowed_ = false;
};

}  // namespace ferrovel
