/*
 * Checks how the tunnel host key published by the control server is located, fetched and used to
 * accept or refuse a key shown on a dial. Lambdas returning canned replies replace the network,
 * and HOME points at a temporary directory, so the known_hosts fallback reads what the test wrote.
 * The two table tests compare the captured log lines as well as the result, so message wording and
 * order are pinned down too.
 */
#include "ferrovel/transport/host_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ferrovel/control/client.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/test_keys.hpp"

using namespace ferrovel;

namespace {

using testsupport::kEd1;
using testsupport::kEd2;
using testsupport::key;
using testsupport::LogCapture;

// Must be created inside a running test, because current_test_info() is null elsewhere. HOME is
// process-wide, so the object has to exist before the code that reads known_hosts runs, and
// outlive it.
struct HomeDir {
  std::filesystem::path dir;
  std::string old;
  bool had = false;
  explicit HomeDir(const std::string& known_hosts) {
    dir = std::filesystem::temp_directory_path() / ("ferrovel-hk-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / ".ferrovel");
    // Empty text writes no file at all, which is how DecisionTable gets a home without
    // known_hosts. The stream is a temporary, so it is flushed and closed at the end of this
    // statement.
    if (!known_hosts.empty()) std::ofstream(dir / ".ferrovel" / "known_hosts") << known_hosts;
    if (const char* h = std::getenv("HOME")) {
      // Copied before setenv() below, since that call may invalidate the pointer getenv()
      // returned.
      old = h;
      had = true;
    }
    setenv("HOME", dir.c_str(), 1);
  }
  ~HomeDir() {
    if (had) setenv("HOME", old.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST(ServerKey, UrlFollowsTheBaseUrlRule) {
  EXPECT_EQ(serverKeyUrl("api.example.com"), "https://api.example.com/api/server-key");
  EXPECT_EQ(serverKeyUrl("api.example.com:8443"), "https://api.example.com:8443/api/server-key");
  EXPECT_EQ(serverKeyUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080/api/server-key");
  EXPECT_EQ(serverKeyUrl("https://ctl.example"), "https://ctl.example/api/server-key");
}

TEST(ServerKey, FetchOutcomes) {
  HomeDir home("fallback.example ssh-ed25519 " + kEd2 + "\n");
  const std::string line = "ssh-ed25519 " + kEd1 + " tunnel-servers";
  struct Case {
    const char* name;
    std::expected<ServerKeyReply, std::string> reply;
    HostKeyMap want;
    std::string log;
  };
  // Filed under another host name and with another key than the published one, so a result shows
  // which source it came from.
  const HostKeyMap fallback = {{"fallback.example", key(kEd2)}};
  // A reply counts only with status 200, a fully read body and a key that parses; 302 is handled
  // like 404. The failed body read is the one fallback without a log line.
  const std::vector<Case> cases = {
      {"published key", ServerKeyReply{200, line + "\n", false}, {{"ctl.example:8443", key(kEd1)}}, ""},
      {"404", ServerKeyReply{404, "", false}, fallback,
       "Warning: server-key endpoint returned 404 \u2014 falling back to known_hosts"},
      {"redirect", ServerKeyReply{302, "", false}, fallback,
       "Warning: server-key endpoint returned 302 \u2014 falling back to known_hosts"},
      {"no reply", std::unexpected(std::string("Get \"x\": refused")), fallback,
       "Warning: could not fetch server host key from https://ctl.example:8443/api/server-key: Get \"x\": refused "
       "\u2014 falling back to known_hosts"},
      {"body read error", ServerKeyReply{200, "", true}, fallback, ""},
      {"unparsable", ServerKeyReply{200, "not a key", false}, fallback,
       "Warning: could not parse server host key: illegal base64 data at input byte 0 \u2014 falling back to "
       "known_hosts"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::string asked;
    auto m = fetchServerHostKey("ctl.example:8443", [&](const std::string& url, const ferrovel::Context&) {
      asked = url;
      return c.reply;
    });
    EXPECT_EQ(asked, "https://ctl.example:8443/api/server-key") << c.name;
    EXPECT_EQ(m, c.want) << c.name;
    if (c.log.empty()) EXPECT_TRUE(log.lines().empty()) << c.name;
    else EXPECT_EQ(log.lines(), std::vector<std::string>{c.log}) << c.name;
  }
}

// Remembered keys are consulted first, under the dialled host without its port (tunnel1.example)
// or under the server address (ctl.example). If they do not settle it, one fetch follows and the
// presented key is compared again; a second mismatch refuses the connection.
TEST(HostKeyCallback, DecisionTable) {
  HomeDir home("");
  const std::string dial = "tunnel1.example:22";
  struct Case {
    const char* name;
    HostKeyMap memory;
    std::optional<std::string> published;  // base64 key the endpoint returns, or 404
    std::string presented;
    bool accepted;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"pinned under the server address", {{"ctl.example", key(kEd1)}}, kEd2, kEd1, true, {}},
      {"own entry wins over the server-wide key",
       {{"ctl.example", key(kEd2)}, {"tunnel1.example", key(kEd1)}}, kEd2, kEd1, true, {}},
      {"changed and confirmed", {{"ctl.example", key(kEd2)}}, kEd1, kEd1, true,
       {"SSH host key for tunnel1.example:22 not pinned or changed, re-fetching from API",
        "SSH host key for tunnel1.example:22 confirmed via API"}},
      {"absent and refused", {}, std::nullopt, kEd1, false,
       {"SSH host key for tunnel1.example:22 not pinned or changed, re-fetching from API",
        "Warning: server-key endpoint returned 404 \u2014 falling back to known_hosts"}},
      {"mismatch on both", {{"ctl.example", key(kEd2)}}, kEd2, kEd1, false,
       {"SSH host key for tunnel1.example:22 not pinned or changed, re-fetching from API"}},
  };
  for (const auto& c : cases) {
    Client client;
    client.server = "ctl.example";
    client.knownHostKeys = c.memory;
    int fetches = 0;
    client.serverKeyGetter = [&](const std::string&, const ferrovel::Context&) -> std::expected<ServerKeyReply, std::string> {
      ++fetches;
      if (!c.published) return ServerKeyReply{404, "", false};
      return ServerKeyReply{200, "ssh-ed25519 " + *c.published, false};
    };
    LogCapture log;
    auto trusted = client.hostKeyCallback(dial, dial, key(c.presented));
    EXPECT_EQ(trusted.has_value(), c.accepted) << c.name;
    if (!trusted) {
      EXPECT_EQ(trusted.error().message,
                "SSH host key for tunnel1.example:22 does not match the key published by ctl.example. Refusing to "
                "connect (possible MITM)")
          << c.name;
    }
    EXPECT_EQ(log.lines(), c.log) << c.name;
    // The expected logs that are not empty begin with the re-fetching line, so a silent case must
    // not have called the getter and a logged one must have called it once.
    EXPECT_EQ(fetches, c.log.empty() ? 0 : 1) << c.name;
    if (c.published && std::string(c.name) == "changed and confirmed") {
      // Memory now holds the fresh key: the next decision is silent.
      log.clear();
      EXPECT_TRUE(client.hostKeyCallback(dial, dial, key(c.presented)).has_value());
      EXPECT_TRUE(log.lines().empty());
    }
  }
}
