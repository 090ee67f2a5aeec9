#include <gtest/gtest.h>

#include "ferrovel/core/api.hpp"

namespace {

TEST(ApiConventions, BaseURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"api.example.com", "https://api.example.com"},
      {"api.example.com:8443", "https://api.example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://api.example.com/", "https://api.example.com/"},
      {"HTTP://api.example.com", "https://HTTP://api.example.com"},
      {"Https://api.example.com", "https://Https://api.example.com"},
      {"", "https://"},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(ferrovel::baseURL(server), want) << server;
}

TEST(ApiConventions, CommonHeaders) {
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ferrovel::commonHeaders("tok", "v1.2.3"),
            (H{{"Authorization", "bearer tok"}, {"X-Client-Version", "v1.2.3"}}));
  EXPECT_EQ(ferrovel::commonHeaders("", "v1"), (H{{"X-Client-Version", "v1"}}));
  EXPECT_EQ(ferrovel::commonHeaders("tok", ""), (H{{"Authorization", "bearer tok"}}));
  EXPECT_EQ(ferrovel::commonHeaders("", ""), H{});
}

}  // namespace
