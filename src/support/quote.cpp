/*
 * Turns arbitrary bytes into text fit for messages and logs. quote decodes UTF-8 rune by rune and
 * escapes what is_print rejects, while shown looks at single bytes and escapes only control
 * characters; both write their numeric escapes through append_hex. capped shortens long text
 * without splitting a character. Each function builds a new string and keeps no state between
 * calls.
 */
#include "support/quote.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <utility>

namespace support {
namespace {

constexpr std::string_view kHex = kHexLower;

// Ranges of code points above U+00FF that are not printable: format
// characters, separators other than the ASCII space, private use areas,
// surrogates and non-characters. Everything else outside the unassigned
// planes counts as printable (letters, marks, numbers, punctuation, symbols).
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x0378, 0x0379},   {0x0380, 0x0383},   {0x038B, 0x038B},   {0x038D, 0x038D},
    {0x03A2, 0x03A2},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF},
    {0xE01F0, 0x10FFFF}, {0x0530, 0x0530},  {0x0557, 0x0558},   {0x058B, 0x058C},
    {0x0590, 0x0590},
};

bool is_print(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    // The range and the exception leave out U+00A0 (no-break space) and U+00AD (soft hyphen),
    // which look like something else or like nothing when printed.
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  // The table is not sorted (U+0530 stands after U+E01F0), so it needs this full scan; a binary
  // search would miss entries.
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

// Decodes one rune at s[0..]. Returns the rune and its length; an invalid or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF
// yields length 0 (the caller then escapes the single first byte).
std::pair<char32_t, std::size_t> decode_rune(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; the loop in quote ensures that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    return b & 0x3F;
  };
  // C0 and C1 could only start overlong forms, so they fall through to the final {0, 0}, as do
  // stray continuation bytes. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {0, 0};
    const char32_t r = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {0, 0};
    const char32_t r = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    // F0 80 80 80 would be an overlong zero and F4 90 80 80 would be 0x110000, one past the last
    // code point.
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

// Writes exactly the lowest digits * 4 bits of v, highest digit first: 0x1B with two digits
// becomes "1b". Higher bits would be lost, so callers pick a width that holds the value.
void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, width] = decode_rune(s);
    if (width == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      // Skips one byte only, so decoding picks up again at the very next byte and a valid
      // character after a broken one survives.
      s.remove_prefix(1);
      continue;
    }
    const std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (is_print(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          append_hex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
          append_hex(out, "\\u", r, 4);
        } else {
          append_hex(out, "\\U", r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// Backslashes in the input are not escaped, so the result cannot be turned back: a real line feed
// and a typed backslash with "n" can look the same.
std::string shown(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through undecoded, which keeps other UTF-8 intact. C2 is held back
    // because it is the lead byte of the C1 controls.
    if (b >= 0x20 && b != 0x7F && b != 0xC2) {
      out += s[i++];
      continue;
    }
    if (b == 0xC2) {  // U+0080..U+009F are the C1 controls (CSI is U+009B)
      const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (next >= 0x80 && next <= 0x9F) {
        // After the lead byte C2 the code point equals the second byte: C2 9B is U+009B.
        append_hex(out, "\\u", next, 4);
        i += 2;
      } else {
        // Copies the lead byte alone and lets the loop judge the next one, so a control character
        // right after a stray C2 is still escaped.
        out += s[i++];
      }
      continue;
    }
    ++i;
    switch (b) {
      case '\n':
        out += keep_line_breaks ? "\n" : "\\n";
        break;
      case '\t':
        out += keep_line_breaks ? "\t" : "\\t";
        break;
      case '\r':
        // Escaped even with keep_line_breaks, since a raw carriage return would let later text
        // overwrite the line on a terminal.
        out += "\\r";
        break;
      default:
        append_hex(out, "\\x", b, 2);
    }
  }
  return out;
}

std::string capped(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. "aé" (3 bytes) with limit 2 moves back to 1 and gives "a [... 2 more bytes]". The
  // note comes on top of limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + " [... " + std::to_string(s.size() - cut) + " more bytes]";
}

}  // namespace support
