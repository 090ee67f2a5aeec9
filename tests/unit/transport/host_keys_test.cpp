#include "ferrovel/transport/host_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ferrovel/control/client.hpp"
#include "unit/support/log_capture.hpp"

using namespace ferrovel;

namespace {

// Real keys (public halves only).
const std::string kEd1 = "AAAAC3NzaC1lZDI1NTE5AAAAIB4qTE8tWZKRLTf8KbtZqCUbky0zAYxgl2ukAZTuYGMn";
const std::string kEd2 = "AAAAC3NzaC1lZDI1NTE5AAAAIL0YWJZMDisPTXKCuq3nmVGzEmYd7A0Rb9PBnkMQmxFb";
const std::string kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDSsLNFnXCSXMsCjagNBSI06+Zqjv/odWPxu6PB8HjOVR29MMwmtpc0LMAIzlBaRaaix9fwSaPZgwGgUQ+"
    "fAV/pp/bze+eIxBKhBz/rQL0Em83limGYXuX6z9DVaKPUGCSfqkAFjZIPHLso5kojEGi7RP09re73XMX+nFkrBXQCHw==";

PublicKey key(const std::string& b64) {
  auto k = parsePublicKeyBase64(b64);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error());
  return k ? *k : PublicKey{};
}

using testsupport::LogCapture;

struct HomeDir {
  std::filesystem::path dir;
  std::string old;
  bool had = false;
  explicit HomeDir(const std::string& known_hosts) {
    dir = std::filesystem::temp_directory_path() / ("ferrovel-hk-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / ".ferrovel");
    if (!known_hosts.empty()) std::ofstream(dir / ".ferrovel" / "known_hosts") << known_hosts;
    if (const char* h = std::getenv("HOME")) {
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

TEST(KnownHosts, FileRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // host → key
  };
  const std::vector<Case> cases = {
      {"plain entries, later wins", "a.example ssh-ed25519 " + kEd1 + "\nb.example,c.example ssh-ed25519 " + kEd2 +
                                        " comment\na.example ssh-ed25519 " + kEd2 + "\n",
       {{"a.example", kEd2}, {"b.example", kEd2}, {"c.example", kEd2}}},
      {"blank, comment and single-word lines skipped; CR ignored",
       "\n# a comment\nloneword\n  [h.example]:2222 ssh-ed25519 " + kEd1 + "\r trailing\n",
       {{"[h.example]:2222", kEd1}}},
      {"marker contributes nothing", "@revoked r.example ssh-ed25519 " + kEd1 + "\n@cert-authority *.example ssh-ed25519 " +
                                         kEd1 + "\nok.example ssh-ed25519 " + kEd2 + "\n",
       {{"ok.example", kEd2}}},
      {"stops at the first malformed line (two-word comment)",
       "one ssh-ed25519 " + kEd1 + "\ntwo ssh-ed25519 " + kEd2 + "\nthree ssh-ed25519 " + kEd1 +
           " two words\nfour ssh-ed25519 " + kEd1 + "\n",
       {{"one", kEd1}, {"two", kEd2}}},
      {"stops at a bad key", "one ssh-ed25519 " + kEd1 + "\ntwo ssh-ed25519 AAAA!!\nthree ssh-ed25519 " + kEd1 + "\n",
       {{"one", kEd1}}},
      {"hashed names stored literally", "|1|abc=|def= ssh-ed25519 " + kEd1 + "\n", {{"|1|abc=|def=", kEd1}}},
      {"type field ignored, algorithm from the key", "x.example ssh-rsa " + kEd1 + "\n", {{"x.example", kEd1}}},
  };
  for (const auto& c : cases) {
    auto m = knownHostKeysFromText(c.text);
    ASSERT_EQ(m.size(), c.want.size()) << c.name;
    for (const auto& [host, b64] : c.want) {
      ASSERT_TRUE(m.contains(host)) << c.name << ": " << host;
      EXPECT_EQ(m[host], key(b64)) << c.name << ": " << host;
    }
  }
}

TEST(KnownHosts, KeyTypeComesFromTheBlob) {
  EXPECT_EQ(key(kEd1).type, "ssh-ed25519");
  EXPECT_EQ(key(kRsa).type, "ssh-rsa");
  EXPECT_EQ(hostKeyAlgorithmsFor(key(kRsa)), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(hostKeyAlgorithmsFor(key(kEd1)), (std::vector<std::string>{"ssh-ed25519"}));
  EXPECT_FALSE(parsePublicKeyBase64("AAAA").has_value());
  EXPECT_FALSE(parsePublicKeyBase64(kEd1.substr(0, kEd1.size() - 4)).has_value());
}

TEST(KnownHosts, PinnedHostKeyLookupOrder) {
  const HostKeyMap m = {{"bare.example", key(kEd1)},
                        {"[port.example]:2222", key(kEd2)},
                        {"exact.example:2200", key(kRsa)},
                        {"v6::1", key(kEd1)}};
  struct Case {
    const char* addr;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"bare.example:22", kEd1},         // normal form of port 22 is the bare host
      {"bare.example", kEd1},            // exact
      {"port.example:2222", kEd2},       // normal form with brackets
      {"[port.example]:2222", kEd2},     // exact
      {"bare.example:2222", kEd1},       // host alone
      {"exact.example:2200", kRsa},      // exact
      {"port.example:22", std::nullopt},
      {"other.example:22", std::nullopt},
      {"nohostport", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pinnedHostKey(m, c.addr);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.addr;
    } else {
      ASSERT_TRUE(got.has_value()) << c.addr;
      EXPECT_EQ(*got, key(*c.want)) << c.addr;
    }
  }
}

TEST(AuthorizedKey, FirstKeyWithOrWithoutOptions) {
  EXPECT_EQ(parseAuthorizedKey("ssh-ed25519 " + kEd1 + " host@example\n"), key(kEd1));
  EXPECT_EQ(parseAuthorizedKey("# c\n\nrestrict,command=\"echo a b\" ssh-ed25519 " + kEd2 + "\n"), key(kEd2));
  EXPECT_EQ(parseAuthorizedKey("garbage\nssh-ed25519 " + kEd1), key(kEd1));
  EXPECT_EQ(parseAuthorizedKey("nothing here at all").error(), "ssh: no key found");
}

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
  const HostKeyMap fallback = {{"fallback.example", key(kEd2)}};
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
    EXPECT_EQ(fetches, c.log.empty() ? 0 : 1) << c.name;
    if (c.published && std::string(c.name) == "changed and confirmed") {
      // Memory now holds the fresh key: the next decision is silent.
      log.clear();
      EXPECT_TRUE(client.hostKeyCallback(dial, dial, key(c.presented)).has_value());
      EXPECT_TRUE(log.lines().empty());
    }
  }
}
