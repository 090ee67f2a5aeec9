// Fuzz target: the command-line flag parser, Go quoting and version texts.
// The input is split at NUL bytes into arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "semver/semver.hpp"
#include "support/flags.hpp"
#include "support/quote.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Whether s is well-formed UTF-8 without raw control characters: what a
// quoted text must always be.
bool clean_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string quoted = support::quote(input);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  check(clean_utf8(quoted));

  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      argv.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }

  std::string text, other;
  bool on = false, v = false;
  long long n = 0;
  support::FlagSet set("fuzz");
  set.String("token", &text, "", "Access token");
  set.String("o", &other, "x", "output `file`");
  set.Bool("on", &on, true, "switch");
  set.Bool("v", &v, false, "verbose");
  set.Int("n", &n, 0, "count");
  const auto result = set.parse(argv);
  if (result) {
    // What is left is a tail of the arguments.
    const auto& rest = set.args();
    check(rest.size() <= argv.size());
    for (std::size_t i = 0; i < rest.size(); ++i) check(rest[i] == argv[argv.size() - rest.size() + i]);
  } else {
    check(result.error().kind == support::FlagError::Kind::help || !result.error().message.empty());
    check(set.report(result.error()).ends_with(set.usage()));
  }

  // Version ordering is a total preorder: antisymmetric and consistent.
  if (argv.size() >= 2) {
    const auto a = semver::Parse(argv[0]);
    const auto b = semver::Parse(argv[1]);
    if (a && b) {
      check(semver::Compare(*a, *b) == -semver::Compare(*b, *a));
      check(semver::Compare(*a, *a) == 0);
      check(semver::LessThan(argv[0], argv[1]) == (semver::Compare(*a, *b) < 0));
    }
  }
  return 0;
}
