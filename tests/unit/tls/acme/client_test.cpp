// What the ACME client reads from an authority's replies without a network:
// the directory, Retry-After and the renewal window.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ferrovel/tls/acme/client.hpp"
#include "support/json.hpp"

namespace {

using namespace ferrovel::tls::acme;
using namespace std::chrono;

// The text must be well-formed JSON, because the result is dereferenced without a check.
support::json::Value body(std::string_view text) { return *support::json::parse(text); }

TEST(AcmeReplies, RenewalWindowStartIsAValidTimeOrNone) {
  struct Case {
    std::string start;
    std::optional<sys_seconds> want;
  };
  const std::vector<Case> cases = {
      {"2030-01-02T03:04:05Z", sys_days{2030y / 1 / 2} + 3h + 4min + 5s},
      {"2030-01-02T03:04:05.25Z", sys_days{2030y / 1 / 2} + 3h + 4min + 5s},
      {"2030-01-02T04:04:05+01:00", sys_days{2030y / 1 / 2} + 3h + 4min + 5s},
      // Fields out of range are no time (an hour this large overflowed the
      // clock's nanoseconds before).
      {"2030-01-02T99999999:04:05Z", std::nullopt},
      {"2030-13-02T03:04:05Z", std::nullopt},
      {"2030-02-30T03:04:05Z", std::nullopt},
      {"2147483647-01-01T00:00:00Z", std::nullopt},
      {"2030-01-02", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The start text is pasted into the JSON unescaped, so a case must not contain quotes or
    // backslashes.
    const auto got = renewalWindowStart(body(R"({"suggestedWindow":{"start":")" + c.start + R"("}})"));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.start;
    // The cast drops the fraction, which lets the .25 case share its expected value with the whole
    // second.
    if (c.want) EXPECT_EQ(time_point_cast<seconds>(*got), *c.want) << c.start;
  }
  EXPECT_FALSE(renewalWindowStart(body(R"({"suggestedWindow":"soon"})")));
  EXPECT_FALSE(renewalWindowStart(body("[]")));
}

TEST(AcmeReplies, RetryAfterStaysWithinTheClientsBounds) {
  // The first duration serves as floor and fallback and the last as the cap; the five minutes in
  // the middle show up in no expected value.
  const ProtocolTimes times{seconds(1), minutes(5), minutes(1)};
  struct Case {
    std::string header;
    nanoseconds want;
  };
  // Eight nines are read as a number and cut to one minute, while nine nines count as unusable and
  // fall back to one second, as do a sign, a fraction and an HTTP date. A zero is raised to one
  // second, so a reply can't make the client retry without a pause.
  const std::vector<Case> cases = {
      {"", seconds(1)},       {"7", seconds(7)},          {"0", seconds(1)},   {"99999999", minutes(1)},
      {"999999999", seconds(1)}, {"-3", seconds(1)},      {"1.5", seconds(1)}, {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterValue(c.header, times), c.want) << c.header;
}

TEST(AcmeReplies, DirectoryNeedsItsThreeUrls) {
  const auto d = decodeDirectory(
      body(R"({"newNonce":"n","newAccount":"a","newOrder":"o","meta":{"termsOfService":"t"}})"), "https://ca/dir");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->newOrder, "o");
  EXPECT_EQ(d->termsOfService, "t");
  // The error repeats the URL given as second argument, which tells the reader which authority
  // sent the incomplete directory.
  EXPECT_EQ(decodeDirectory(body(R"({"newNonce":"n","newAccount":"a"})"), "https://ca/dir").error(),
            "acme: the directory https://ca/dir lacks newNonce, newAccount or newOrder");
  EXPECT_FALSE(decodeDirectory(body(R"({"newNonce":1,"newAccount":"a","newOrder":"o","meta":[]})"), "u"));
  EXPECT_FALSE(decodeDirectory(body("null"), "u"));
}

}  // namespace
