/*
 * Checks the base64 decoder's results and error offsets on fixed inputs, then the encoder by
 * itself and in a round trip through the decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"

namespace {

// CR and LF are skipped, a space is not. Missing padding is reported at the start of its group (YQ
// gives 0), incomplete padding at the end of the input (YQ= gives 3).
TEST(Base64, DecodesLikeGoStandardEncoding) {
  const struct {
    std::string input;
    std::string output;  // or the error
    bool ok;
  } cases[] = {
      {"", "", true},
      {"YWJj", "abc", true},
      {"YWI=", "ab", true},
      {"YQ==", "a", true},
      {"YW\nJj\r\n", "abc", true},
      {"YQ", "illegal base64 data at input byte 0", false},
      {"YWI", "illegal base64 data at input byte 0", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YQ==YQ==", "illegal base64 data at input byte 4", false},
      {"YW-j", "illegal base64 data at input byte 2", false},
      {"YW_j", "illegal base64 data at input byte 2", false},
      {"YW j", "illegal base64 data at input byte 2", false},
  };
  for (const auto& c : cases) {
    const auto r = support::base64_decode(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *r : r.error(), c.output) << c.input;
  }
}

TEST(Base64, EncodingRoundTripsEveryLength) {
  EXPECT_EQ(support::base64_encode(""), "");
  EXPECT_EQ(support::base64_encode("a"), "YQ==");
  EXPECT_EQ(support::base64_encode("ab"), "YWI=");
  EXPECT_EQ(support::base64_encode("abc"), "YWJj");
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    const auto back = support::base64_decode(support::base64_encode(bytes));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, bytes);
    // 37 is odd, so the first 256 appended bytes are all different and the longer inputs contain
    // every byte value.
    bytes.push_back(static_cast<char>(i * 37));
  }
}

}  // namespace
