// Go-compatible text primitives: quoting, durations and URL escaping.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "support/duration.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace {

struct QuoteCase {
  // A row with a NUL inside builds its string with an explicit length, since a plain literal would
  // end at the first zero byte.
  std::string input;
  std::string expected;
};

// Valid UTF-8 is judged as whole characters, anything else as single bytes. E2 82 AC E2 82 shows
// both: the first three bytes form a character and stay, the last two are a cut-off sequence and
// become \xe2 and \x82. C0 AF is an overlong form, ED A0 80 a surrogate and F4 90 80 80 lies above
// U+10FFFF, so these count as invalid too.
TEST(Quote, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"'`~!@#$%^&*()", R"x("'`~!@#$%^&*()")x"},
      // Latin-1: printable letters kept; NBSP, soft hyphen and C1 controls escaped.
      {"caf\xC3\xA9 \xC3\xBF \xC2\xA1", "\"caf\xC3\xA9 \xC3\xBF \xC2\xA1\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xC2\x85\xC2\x9F", R"("\u0085\u009f")"},
      // Beyond Latin-1: scripts and symbols kept, format characters and
      // separators escaped.
      {"\xE6\x97\xA5\xE6\x9C\xAC \xE2\x86\x92 \xF0\x9F\x98\x80", "\"\xE6\x97\xA5\xE6\x9C\xAC \xE2\x86\x92 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Invalid UTF-8: each offending byte on its own.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xE2\x82\xAC\xE2\x82", "\"\xE2\x82\xAC\\xe2\\x82\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::quote(c.input), c.expected) << "input bytes: " << c.expected;
  }
}

// Below one second a single unit is picked by size, so 999999999ns stays 999.999999ms and isn't
// rounded up to 1s. From one second on, the largest unit that isn't zero leads and the smaller
// ones follow even when zero, as in 2m0s and 1h0m0s.
TEST(FormatDuration, MatchesGoDurationString) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const struct {
    // The minimum is the edge case: its magnitude is one more than the maximum, so it can't be
    // negated within 64 bits.
    nanoseconds d;
    std::string expected;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1100ns, "1.1\xC2\xB5s"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {80s, "1m20s"},
      {120s, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-5s, "-5s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::format_duration(c.d), c.expected) << c.d.count() << "ns";
  }
}

// The two escapers differ on a space (+ against %20) and on $&+:=@, which a path keeps. Both work
// byte by byte, so the two bytes of U+00E9 become %C3%A9.
TEST(UrlEscape, QueryAndPathEscapingFollowGo) {
  const struct {
    std::string input, query, path;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"/?;,#%", "%2F%3F%3B%2C%23%25", "%2F%3F%3B%2C%23%25"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::query_escape(c.input), c.query) << c.input;
    EXPECT_EQ(support::path_escape(c.input), c.path) << c.input;
  }
}

// Keys come out in byte order, where capitals precede small letters: Mid, a&b, zeta. An empty key
// sorts first and still gets its equals sign.
TEST(UrlEscape, FormEncodingSortsKeysAndEscapesBoth) {
  EXPECT_EQ(support::encode_form({}), "");
  EXPECT_EQ(support::encode_form({{"name", "my box"}}), "name=my+box");
  EXPECT_EQ(support::encode_form({{"zeta", "1"}, {"a&b", "x=y"}, {"Mid", ""}}), "Mid=&a%26b=x%3Dy&zeta=1");
  EXPECT_EQ(support::encode_form({{"", ""}, {"k", "v"}}), "=&k=v");
}

TEST(Text, TrimsNamedByTheirBlankSets) {
  const std::pair<std::string, std::string> cases[] = {
      {"  tok \r\n", "tok"}, {"\t\v\fx y\n", "x y"}, {"\xC2\xA0tok\xE3\x80\x80", "tok"},
      {"\xE2\x80\x83z\xE2\x80\xA8", "z"}, {"\xC2\x85", ""}, {"", ""}, {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  // U+200B stays although it is invisible, because Unicode doesn't class it as white space.
  for (const auto& [in, want] : cases) EXPECT_EQ(support::trim_unicode_space(in), want) << in;

  // Byte blanks only: the ASCII set (with \v and \f), and HTTP's (without).
  EXPECT_EQ(support::trim_ascii_space("\v\f \tx y\r\n"), "x y");
  EXPECT_EQ(support::trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(support::trim_http_space("\t x \r\n"), "x");
  EXPECT_EQ(support::trim_http_space("\vx\f"), "\vx\f");
}

TEST(Text, AsciiFoldingAndDigits) {
  EXPECT_TRUE(support::iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(support::iequals_ascii("Content-Type", "Content-Typ"));
  EXPECT_FALSE(support::iequals_ascii("\xC3\x84", "\xC3\xA4"));  // no Unicode folding
  EXPECT_EQ(support::lower_first("Connection refused"), "connection refused");
  // The first byte, C3, is no ASCII capital and stays; changing it alone would break the two-byte
  // character.
  EXPECT_EQ(support::lower_first("\xC3\x84x"), "\xC3\x84x");
  // The value -1 marks a character that is no hex digit, as 0 is a valid result.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {' ', -1}};
  for (const auto& [c, want] : digits) EXPECT_EQ(support::hex_digit(c), want) << c;
}


}  // namespace
