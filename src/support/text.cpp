/*
 * Stateless text helpers that work on bytes and ignore the locale. The trimming functions copy
 * nothing: they return a view into the caller's buffer, which must outlive the result. Unicode
 * trimming rests on one recogniser for the front of a text, which the search from the back uses
 * again.
 */
#include "support/text.hpp"

namespace support {

namespace {

// The range from '\t' to '\r' covers the codes 9 to 13, so \n, \v and \f are included.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode white-space character at the front, 0 when none.
std::size_t unicode_space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto c = static_cast<unsigned char>(t[0]);
  if (is_ascii_space(static_cast<char>(c))) return 1;
  if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
  if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE3\x80\x80")) return 3;  // U+1680, U+3000
  if (t.size() >= 3 && c == 0xE2) {
    const auto c1 = static_cast<unsigned char>(t[1]);
    const auto c2 = static_cast<unsigned char>(t[2]);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

// Tries the last one, two and three bytes and accepts a suffix only if a single space character
// fills it. The exact match matters: for " ab" the three-byte suffix starts with a space of length
// 1, which is not at the end, so nothing is trimmed.
std::size_t unicode_space_at_back(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (unicode_space_at_front(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_http_space(std::string_view s) {
  // Unlike trim_ascii_space, this leaves \v and \f in place.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (const std::size_t n = unicode_space_at_front(s)) s.remove_prefix(n);
  while (const std::size_t n = unicode_space_at_back(s)) s.remove_suffix(n);
  return s;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The loop indexes b by the length of a, so unequal lengths must leave here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = lower_ascii(s[0]);
  return s;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input means that the "&" of a reference just written is not escaped
  // again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace support
