/*
 * Turns version texts into numbers plus a pre-release text and ranks them. Parse strips the prefix
 * and the suffixes before it reads the three numbers; Compare weighs those numbers first and hands
 * ties to comparePreRelease. LessThan joins the two steps for raw texts. parse_number serves both
 * the version numbers and the pre-release fields, so both follow the same digit and overflow
 * rules.
 */
#include "semver/semver.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "support/quote.hpp"

namespace semver {
namespace {

// A base-10 integer with an optional sign, as Go's strconv.ParseInt(s, 10, 64)
// reads it: no other characters, no empty digits, no overflow.
std::optional<std::int64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The limit is 2^63, one past the largest positive result, so that the minimum can be read.
    // After 922337203685477580 a digit 8 gives exactly 2^63 and passes; a 9 is refused before the
    // multiplication.
    if (value > (kMagnitudeOfMin - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) {
    return value == kMagnitudeOfMin ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  }
  if (value == kMagnitudeOfMin) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The parts are views into s and must not outlive its text. Empty fields are kept: "a..b" gives
// "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
}

template <typename T>
int three_way(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

}  // namespace

std::expected<ParsedVersion, std::string> Parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty() || text == "dev") return std::unexpected("invalid version: " + support::quote(text));
  // The build suffix goes first, so a dash inside it, as in "1.2.3+a-b", does not start a
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);

  ParsedVersion v;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.PreRelease = std::string(text.substr(dash + 1));
    core = text.substr(0, dash);
  }

  // At most three parts: the third keeps any further dots.
  const auto first_dot = core.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) {
    return std::unexpected("invalid version format (expected MAJOR.MINOR.PATCH): " + support::quote(core));
  }
  const std::string_view parts[3] = {core.substr(0, first_dot), core.substr(first_dot + 1, second_dot - first_dot - 1),
                                     core.substr(second_dot + 1)};
  const char* const names[3] = {"major", "minor", "patch"};
  std::int64_t* const targets[3] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    const auto n = parse_number(parts[i]);
    if (!n) return std::unexpected(std::string("invalid ") + names[i] + " version: " + support::quote(parts[i]));
    *targets[i] = *n;
  }
  return v;
}

int comparePreRelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const auto fa = split(a, '.');
  const auto fb = split(b, '.');
  for (std::size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    const auto na = parse_number(fa[i]);
    const auto nb = parse_number(fb[i]);
    // Numeric fields compare by value, so "rc.2" ranks below "rc.10", while "01" and "1" tie and
    // leave the decision to the next pair.
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
      continue;
    }
    if (na) return -1;
    if (nb) return 1;
    if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
  }
  // "alpha" (one field) ranks below "alpha.1" (two).
  return three_way(fa.size(), fb.size());
}

int Compare(const ParsedVersion& a, const ParsedVersion& b) {
  if (const int c = three_way(a.Major, b.Major); c != 0) return c;
  if (const int c = three_way(a.Minor, b.Minor); c != 0) return c;
  if (const int c = three_way(a.Patch, b.Patch); c != 0) return c;
  return comparePreRelease(a.PreRelease, b.PreRelease);
}

bool LessThan(std::string_view a, std::string_view b) {
  const auto pa = Parse(a);
  const auto pb = Parse(b);
  if (!pa || !pb) return false;
  return Compare(*pa, *pb) < 0;
}

}  // namespace semver
