#pragma once

// Version texts MAJOR.MINOR.PATCH with an optional pre-release ("-...") and
// build suffix ("+..."), ordered by Semantic Versioning precedence. A leading
// "v" is accepted; build metadata is ignored.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace semver {

struct ParsedVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::string PreRelease;  // empty for a release
};

// Parses a version text. Errors (with the offending text in Go's %q form):
//   "invalid version: %q"              empty, "v" alone or "dev"
//   "invalid version format (expected MAJOR.MINOR.PATCH): %q"
//   "invalid major version: %q", "invalid minor version: %q",
//   "invalid patch version: %q"
// Numbers are base 10 with an optional sign; leading zeros are accepted.
std::expected<ParsedVersion, std::string> Parse(std::string_view text);

// -1 when a ranks below b, 0 when equal, +1 when above.
int Compare(const ParsedVersion& a, const ParsedVersion& b);

// True only when both texts parse and a ranks below b. An unparseable text is
// neither lower nor higher than anything.
bool LessThan(std::string_view a, std::string_view b);

// Three-way order of two pre-release texts: a release (empty text) ranks
// above every pre-release; dot-separated fields compare numerically when both
// are numbers, numbers rank below other fields, other fields compare
// byte-wise; with equal shared fields the longer list ranks higher.
int comparePreRelease(std::string_view a, std::string_view b);

}  // namespace semver
