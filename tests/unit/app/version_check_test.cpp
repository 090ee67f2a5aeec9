/*
 * Runs checkVersionAs against a loopback HTTP server and turns sample replies into user notices
 * with updateNotice. The check returns a value with three outcomes: an error text, success without
 * a response when no question was asked, or success with a decoded response. That is why the tests
 * look through two layers, first for an error and then for a value.
 */
#include "app/version_check.hpp"

#include <gtest/gtest.h>

#include "unit/support/loopback_http.hpp"

using testhttp::Server;

namespace {
std::string base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }
}  // namespace

// Both the empty version and "dev" succeed with no value inside. The empty request list shows that
// the server was not contacted at all, rather than its reply being ignored.
TEST(VersionCheck, DevelopmentBuildsNeverAsk) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) { c.write(Server::reply(200, "{}")); });
  for (const char* v : {"", "dev"}) {
    auto r = app::checkVersionAs(v, base(srv), "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(srv.requests().empty());
}

// The reply has an upper-case key, an unknown key and no update_required. Keys are matched without
// regard to case, extras are ignored, and an absent flag reads as false.
TEST(VersionCheck, RequestAndReply) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) {
    c.write(Server::reply(200, R"({"current_version":"1.0.0","LATEST_VERSION":"1.1.0","update_available":true,)"
                               R"("update_type":"major","download_url":"https://x/y","message":"m","extra":1})"));
  });
  auto r = app::checkVersionAs("v1.0.0", base(srv), "beta");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  const auto& v = **r;
  EXPECT_EQ(v.CurrentVersion, "1.0.0");
  EXPECT_EQ(v.LatestVersion, "1.1.0");
  EXPECT_TRUE(v.UpdateAvailable);
  EXPECT_FALSE(v.UpdateRequired);
  EXPECT_EQ(v.UpdateType, "major");
  EXPECT_EQ(v.DownloadURL, "https://x/y");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/version-check?os=windows&arch=amd64&track=beta");
  EXPECT_NE(reqs[0].head.find("X-Client-Version: v1.0.0\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);

  // An empty track leaves the parameter out completely instead of sending "track=" with no value.
  ASSERT_TRUE(app::checkVersionAs("v1.0.0", base(srv), ""));
  EXPECT_EQ(srv.requests().at(1).target, "/api/version-check?os=windows&arch=amd64");
}

// An empty error_prefix matches every text, so the "not json" row demands just that the check
// fails, not how it is worded.
TEST(VersionCheck, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {500, "broken", "version check failed: broken"},
      {404, "", "version check failed: "},
      {200, "not json", ""},
      {200, R"({"update_available":"yes"})", "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    Server srv([&](const testhttp::Request&, testhttp::Conn& conn) { conn.write(Server::reply(c.status, c.body)); });
    auto r = app::checkVersionAs("v1.0.0", base(srv), "");
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
  // This failure happens before any HTTP status exists, so the message names the method and the
  // full URL instead.
  auto r = app::checkVersionAs("v1.0.0", "http://127.0.0.1:1", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Get \"http://127.0.0.1:1/api/version-check?os=windows&arch=amd64\": "));
}

// Required outranks available: with both flags set the notice is fatal and goes to stderr, while a
// merely available update does neither. The version is inserted as it is, so an empty latest
// version leaves a bare "v" after the arrow.
TEST(VersionCheck, Notices) {
  app::VersionCheckResponse none{"1.0.0", "1.0.0", false, false, "", "", ""};
  EXPECT_FALSE(app::updateNotice(none));

  app::VersionCheckResponse both{"1.0.0", "2.0.0", true, true, "", "", ""};
  auto n = app::updateNotice(both);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "Update required: v1.0.0 \xE2\x86\x92 v2.0.0\nRun: scoop update && scoop update ferrovel\n");
  EXPECT_TRUE(n->to_stderr);
  EXPECT_TRUE(n->fatal);

  app::VersionCheckResponse avail{"1.0.0", "", true, false, "", "", ""};
  n = app::updateNotice(avail);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "Update available: v1.0.0 \xE2\x86\x92 v\nRun: scoop update && scoop update ferrovel\n");
  EXPECT_FALSE(n->to_stderr);
  EXPECT_FALSE(n->fatal);
}
