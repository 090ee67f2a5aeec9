/*
 * Converts between bytes and base64 text. The decoder gathers four characters at a time into a
 * 24-bit value and emits up to three bytes, stopping at the first bad position; the encoder does
 * the reverse and pads a short tail. Neither keeps state between calls.
 */
#include "support/base64.hpp"

#include <cstdint>

namespace support {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string corrupt(std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); }

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  auto is_newline = [](char c) { return c == '\n' || c == '\r'; };
  while (si < src.size()) {
    int quantum[4] = {0, 0, 0, 0};
    std::size_t len = 4;
    bool finished = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;  // only newlines were left
        // si - j steps back over the characters of the unfinished group: "QUJDRA" stops at 6 with
        // j = 2 and reports 4.
        return std::unexpected(corrupt(si - j));
      }
      const char in = src[si++];
      if (const int value = base64_value(in); value >= 0) {
        quantum[j] = value;
        continue;
      }
      if (is_newline(in)) {
        // Cancels the loop's ++j so the newline takes no place in the group. At j = 0 the unsigned
        // value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') return std::unexpected(corrupt(si - 1));
      // Padding: only in the last two places of the final quantum.
      if (j < 2) return std::unexpected(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && is_newline(src[si])) ++si;
        if (si == src.size()) return std::unexpected(corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && is_newline(src[si])) ++si;
      if (si < src.size()) return std::unexpected(corrupt(si));
      // j counts the real characters before the padding: 2 leave one byte, 3 leave two.
      len = j;
      finished = true;
      break;
    }
    const unsigned value = (static_cast<unsigned>(quantum[0]) << 18) | (static_cast<unsigned>(quantum[1]) << 12) |
                           (static_cast<unsigned>(quantum[2]) << 6) | static_cast<unsigned>(quantum[3]);
    out += static_cast<char>((value >> 16) & 0xFF);
    if (len >= 3) out += static_cast<char>((value >> 8) & 0xFF);
    if (len == 4) out += static_cast<char>(value & 0xFF);
    if (finished) break;
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned char cast a byte such as 0xFF could sign-extend and overwrite its
    // neighbours' bits.
    const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(in[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(in[i + 2]));
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  // One or two bytes are left. "A" gives 0x410000, so the indexes 16 and 16, written "QQ==".
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += (i + 1 < in.size()) ? alpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace support
