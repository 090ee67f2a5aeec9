#include "support/duration.hpp"

#include <cstdint>

namespace support {
namespace {

// Writes the fractional part of v (prec digits) right to left ending at w,
// without trailing zeros and without the point when all digits are zero.
// Returns the new write position and v divided by 10^prec.
std::uint64_t put_fraction(char* buf, int& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void put_integer(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicrosecond = 1000;
  constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr std::uint64_t kSecond = 1000 * kMillisecond;

  char buf[32];
  int w = sizeof buf;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation keeps the most negative value representable.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = 0 - u;

  if (u < kSecond) {
    // Below one second smaller units are used, like 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = put_fraction(buf, w, u, prec);
    put_integer(buf, w, u);
  } else {
    buf[--w] = 's';
    u = put_fraction(buf, w, u, 9);
    put_integer(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      put_integer(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        put_integer(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

}  // namespace support
