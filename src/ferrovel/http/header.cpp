/*
 * Stores and looks up header fields under one spelling of their name, so callers may use any
 * letter case. Each lookup and edit first passes the name through canonicalHeaderKey, and the map
 * relies on that being the sole way keys are made. Names with a non-token byte skip the folding
 * and so stay case-sensitive.
 */
#include "ferrovel/http/header.hpp"

namespace ferrovel::http {

namespace {

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '[' (0x5B)
  // becomes 0x7B and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    // The next letter is raised only after a hyphen: "x-forwarded-FOR" becomes "X-Forwarded-For".
    up = c == '-';
  }
  return out;
}

std::string Header::get(std::string_view name) const {
  auto it = map_.find(canonicalHeaderKey(name));
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::values(std::string_view name) const {
  // Shared empty list, so that an absent name can also be answered by reference.
  static const std::vector<std::string> none;
  auto it = map_.find(canonicalHeaderKey(name));
  return it == map_.end() ? none : it->second;
}

bool Header::has(std::string_view name) const { return map_.contains(canonicalHeaderKey(name)); }

void Header::set(std::string_view name, std::string value) {
  map_[canonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::add(std::string_view name, std::string value) { map_[canonicalHeaderKey(name)].push_back(std::move(value)); }

void Header::del(std::string_view name) { map_.erase(canonicalHeaderKey(name)); }

void Header::setValues(std::string_view name, std::vector<std::string> values) {
  map_[canonicalHeaderKey(name)] = std::move(values);
}

}  // namespace ferrovel::http
