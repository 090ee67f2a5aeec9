/*
 * Percent-encodes text for the parts of a URL. Query and path escaping share one set of bytes that
 * stay as they are and one escape writer, and differ in the space and some reserved characters;
 * encode_form builds on the query form. The work is bytewise, so "é" in UTF-8 becomes %C3%A9.
 */
#include "support/url.hpp"
#include "support/text.hpp"

namespace support {
namespace {

constexpr std::string_view kUpperHex = kHexUpper;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

}  // namespace

std::string query_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      // A literal plus is not in the unreserved set and becomes %2B, so it stays distinct from a
      // space.
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string path_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Of the reserved characters a path segment keeps $ & + : = @ and
    // escapes / ; , ? along with everything outside the unreserved set.
    const bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_form(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Even an empty key with an empty value writes "=", so out is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    out += query_escape(key);
    out += '=';
    out += query_escape(value);
  }
  return out;
}

bool url_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Everything else is refused, including "%", "/", "?", "#", "@", the space and control
  // characters.
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

}  // namespace support
