/*
 * Checks how RFC 3339 text becomes a time value, how that value is written back, and what the
 * parser reports when it refuses. Parsing yields either a time or an error text, so the tests
 * settle which one they hold before reading it. The value keeps the instant and the zone offset
 * side by side: formatting needs the offset to show the local time again, while comparison goes by
 * the instant alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/timefmt.hpp"

namespace {

using support::format_rfc3339;
using support::parse_rfc3339;

// The output is a normal form, not a copy of the input. An offset of zero with either sign becomes
// Z, a comma becomes a point, a one-digit hour gets its leading zero, and a fraction keeps at most
// nine digits without trailing zeros, so .500 turns into .5.
TEST(Rfc3339, RoundTripKeepsZoneAndTrimsFraction) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.500Z", "2024-05-01T12:00:00.5Z"},
      {"2024-05-01T12:00:00.000000000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.123456789+02:00", "2024-05-01T12:00:00.123456789+02:00"},
      {"2024-05-01T12:00:00.1234567891234-05:30", "2024-05-01T12:00:00.123456789-05:30"},
      {"2024-05-01T12:00:00,25Z", "2024-05-01T12:00:00.25Z"},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00Z"},
      {"2024-05-01T2:03:04Z", "2024-05-01T02:03:04Z"},
      {"2024-02-29T23:59:59-23:59", "2024-02-29T23:59:59-23:59"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+14:00", "9999-12-31T23:59:59.999999999+14:00"},
      {"0000-01-01T00:00:00-01:00", "0000-01-01T00:00:00-01:00"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = parse_rfc3339(in);
    // Stops the test before the value is read below. The streamed error() is evaluated only on
    // failure, when there is an error to read.
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t), out) << in;
  }
}

TEST(Rfc3339, InstantsAndEquality) {
  auto a = parse_rfc3339("2024-05-01T12:00:00+02:00").value();
  auto b = parse_rfc3339("2024-05-01T10:00:00Z").value();
  auto c = parse_rfc3339("2024-05-01T10:00:00.000000001Z").value();
  // Noon at +02:00 is 10:00 UTC, so the two are equal although their offsets differ.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.offset_seconds, 7200);
  EXPECT_LT(b, c);
  EXPECT_EQ(b.unix_seconds, 1714557600LL);
  auto before_epoch = parse_rfc3339("1969-12-31T23:59:59.5Z").value();
  // Seconds round down and the nanoseconds count forward from there, so half a second before the
  // epoch is -1 s plus 500000000 ns.
  EXPECT_EQ(before_epoch.unix_seconds, -1);
  EXPECT_EQ(before_epoch.nanos, 500000000);
  EXPECT_EQ(before_epoch.to_sys().time_since_epoch(), std::chrono::milliseconds(-500));
  EXPECT_EQ(support::Time::from_sys(before_epoch.to_sys()), before_epoch);
  // Far years stay exact; the system clock saturates instead of wrapping.
  auto never = parse_rfc3339("9999-12-31T23:59:59Z").value();
  // A signed 64-bit count of nanoseconds reaches about 9.2 billion seconds, to the year 2262, far
  // short of this value.
  EXPECT_EQ(never.unix_seconds, 253402300799LL);
  EXPECT_GT(never.to_sys(), std::chrono::system_clock::now());
}

// A layout mismatch names the unread rest of the input and the layout element it failed on:
// 2024/05/01 stops after the year, with /05/01 left against "-". A field that reads well but is
// too large gives a shorter text without the layout. Second 60 is refused as well, so leap seconds
// don't parse.
TEST(Rfc3339, ErrorsReadLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"soon", R"(parsing time "soon" as "2006-01-02T15:04:05Z07:00": cannot parse "soon" as "2006")"},
      {"2024/05/01", R"(parsing time "2024/05/01" as "2006-01-02T15:04:05Z07:00": cannot parse "/05/01" as "-")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T12:60:00Z", R"(parsing time "2024-05-01T12:60:00Z": minute out of range)"},
      {"2024-05-01T12:00:60Z", R"(parsing time "2024-05-01T12:00:60Z": second out of range)"},
      {"2024-05-01 12:00:00Z",
       R"(parsing time "2024-05-01 12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 12:00:00Z" as "T")"},
      {"2024-05-01T12:00:00",
       R"(parsing time "2024-05-01T12:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T12:00:00+0200",
       R"(parsing time "2024-05-01T12:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T12:00:00Zjunk", R"(parsing time "2024-05-01T12:00:00Zjunk": extra text: "junk")"},
      {"2024-05-01T12:00:00+24:00", R"(parsing time "2024-05-01T12:00:00+24:00": timezone out of range)"},
      {"2024-05-01T12:00:00-01:60", R"(parsing time "2024-05-01T12:00:00-01:60": timezone out of range)"},
      {"-123-05-01T12:00:00Z",
       R"(parsing time "-123-05-01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "-123-05-01T12:00:00Z" as "2006")"},
      {"2024-05-01t12:00:00Z",
       R"(parsing time "2024-05-01t12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t12:00:00Z" as "T")"},
  };
  for (const auto& [in, want] : cases) {
    auto t = parse_rfc3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error(), want);
  }
}

}  // namespace
