// The permanent redirect of a request whose path is not in clean form.

#include "ferrovel/http/server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(CleanPathRedirect, Table) {
  struct Case {
    const char* target;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"/", std::nullopt},
      {"/a/b", std::nullopt},
      {"/a/b/", std::nullopt},
      {"/a/b?q=1", std::nullopt},
      {"/a/../b?q=1", "/b?q=1"},
      {"/a/./b", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/b/../", "/a/"},          // the trailing slash is kept
      {"/..", "/"},                 // never above the root
      {"/../a/..", "/"},
      {"/./", "/"},                 // the root gets no second slash
      {"/a/%2e%2e/b", std::nullopt},  // escaped dots are not path syntax
  };
  for (const auto& c : cases) {
    ferrovel::http::Request r;
    r.method = "GET";
    r.target = c.target;
    EXPECT_EQ(ferrovel::http::cleanPathRedirect(r), c.location) << c.target;
  }
  ferrovel::http::Request connect;
  connect.method = "CONNECT";
  connect.target = "/a/../b";
  EXPECT_EQ(ferrovel::http::cleanPathRedirect(connect), std::nullopt);
}

}  // namespace
