// Version texts and their precedence.

#include <gtest/gtest.h>

#include <string>

#include "semver/semver.hpp"

namespace {

// Build metadata is cut at '+' before the pre-release is split off at the first '-', so
// 1.2.3+build-7 has no pre-release while 1.2.3-rc.1-x+meta keeps rc.1-x. One leading v is dropped,
// leading zeros are accepted, and a trailing '-' with nothing behind it gives an empty
// pre-release, not an error.
TEST(SemverParse, AcceptedForms) {
  const struct {
    std::string text;
    std::int64_t major, minor, patch;
    std::string pre;
  } cases[] = {
      {"1.2.3", 1, 2, 3, ""},
      {"v1.2.3", 1, 2, 3, ""},
      {"v1.1.121", 1, 1, 121, ""},
      {"01.002.0003", 1, 2, 3, ""},
      {"1.2.3+build.7", 1, 2, 3, ""},
      {"1.2.3+build-7", 1, 2, 3, ""},
      {"1.2.3-alpha", 1, 2, 3, "alpha"},
      {"1.2.3-", 1, 2, 3, ""},
      {"1.2.3-rc.1-x+meta", 1, 2, 3, "rc.1-x"},
      {"1.2.0-beta.1", 1, 2, 0, "beta.1"},
      {"9223372036854775807.0.0", INT64_MAX, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto v = semver::Parse(c.text);
    // The streamed message is evaluated on failure alone, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->Major, c.major) << c.text;
    EXPECT_EQ(v->Minor, c.minor) << c.text;
    EXPECT_EQ(v->Patch, c.patch) << c.text;
    EXPECT_EQ(v->PreRelease, c.pre) << c.text;
  }
}

TEST(SemverParse, ErrorsNameTheOffendingPart) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", R"(invalid version: "")"},
      {"v", R"(invalid version: "")"},
      {"dev", R"(invalid version: "dev")"},
      {"vdev", R"(invalid version: "dev")"},
      {"vv1.2.3", R"(invalid major version: "v1")"},
      {"1.2", R"(invalid version format (expected MAJOR.MINOR.PATCH): "1.2")"},
      {"1.2-rc.1.5", R"(invalid version format (expected MAJOR.MINOR.PATCH): "1.2")"},
      {"1", R"(invalid version format (expected MAJOR.MINOR.PATCH): "1")"},
      {"1.2.3.4", R"(invalid patch version: "3.4")"},
      {"1.x.3", R"(invalid minor version: "x")"},
      {"x.y.z", R"(invalid major version: "x")"},
      {"1..3", R"(invalid minor version: "")"},
      {"1.2.", R"(invalid patch version: "")"},
      {"1.2.+3", R"(invalid patch version: "")"},
      {"+1.2.3", R"(invalid version format (expected MAJOR.MINOR.PATCH): "")"},
      {"-1.2.3", R"(invalid version format (expected MAJOR.MINOR.PATCH): "")"},
      {"1.2. 3", R"(invalid patch version: " 3")"},
      {"1.2.0x1", R"(invalid patch version: "0x1")"},
      {"1.2.1_0", R"(invalid patch version: "1_0")"},
      {"9223372036854775808.0.0", R"(invalid major version: "9223372036854775808")"},
      {"1.2.3\n", "invalid patch version: \"3\\n\""},
  };
  for (const auto& c : cases) {
    const auto v = semver::Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

// Numeric identifiers compare by value, so alpha.2 sorts below alpha.10 and rc.01 equals rc.1.
// Bytes compare as unsigned: 0xC3 is 195 and ranks above 'z' at 122, where a signed char would
// reverse the order.
TEST(SemverCompare, PrecedenceOrder) {
  // Each row: a, b, expected Compare(a, b).
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3-", "1.2.3", 0},
      {"1.2.3-alpha", "1.2.3", -1},
      {"1.2.3", "1.2.3-alpha", 1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.4", "1.2.3", 1},
      {"1.2.3-alpha.2", "1.2.3-alpha.10", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-beta", "1.2.3-alpha", 1},
      {"1.2.3-rc.01", "1.2.3-rc.1", 0},
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", 1},
      {"1.2.3-Alpha", "1.2.3-alpha", -1},
      {"1.2.3-a.b.c", "1.2.3-a.b", 1},
      {"1.2.3--1", "1.2.3-0", -1},
      {"1.2.3-99999999999999999999", "1.2.3-1", 1},
      {"1.2.3-\xC3\xA9", "1.2.3-z", 1},
  };
  for (const auto& c : cases) {
    const auto a = semver::Parse(c.a);
    const auto b = semver::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(semver::Compare(*a, *b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so a row covers both directions; for equal
    // versions both results are 0.
    EXPECT_EQ(semver::Compare(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
}

// A false result does not mean greater or equal: text that does not parse gives false on either
// side, and so does a pair of equal versions.
TEST(SemverLessThan, UnparseableIsNeitherSide) {
  EXPECT_TRUE(semver::LessThan("1.1.120", "v1.1.121"));
  EXPECT_FALSE(semver::LessThan("1.1.121", "v1.1.121"));
  EXPECT_FALSE(semver::LessThan("1.1.122", "1.1.121"));
  EXPECT_TRUE(semver::LessThan("1.2.0-beta.1", "1.2.0"));
  for (const char* bad : {"dev", "", "v", "1.2", "garbage"}) {
    EXPECT_FALSE(semver::LessThan(bad, "1.0.0")) << bad;
    EXPECT_FALSE(semver::LessThan("1.0.0", bad)) << bad;
  }
}

}  // namespace
