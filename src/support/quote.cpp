#include "support/quote.hpp"

namespace support {

// Placeholder: the full Go-compatible quoting replaces this.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace support
