#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/tunnel_list.hpp"
#include "support/timefmt.hpp"

using app::upstreamResult;
using app::upstreamState;
using namespace std::chrono_literals;

namespace {

const std::string dash = "\xE2\x80\x94";

// A fixed "now": 2026-01-02T03:04:05Z.
app::WallTime fixedNow() {
  return app::WallTime(std::chrono::seconds(1767323045));
}

support::Time at(std::chrono::nanoseconds from_now, int offset_seconds = 0) {
  auto t = support::Time::from_sys(fixedNow() + from_now);
  t.offset_seconds = offset_seconds;
  t.utc_z = offset_seconds == 0;
  return t;
}

ferrovel::Tunnel live(std::string address = "localhost", std::int64_t port = 3000) {
  ferrovel::Tunnel t;
  t.ClientAddress = std::move(address);
  t.ClientPort = port;
  t.TlsTermination = "server";
  t.Enabled = true;
  return t;
}

}  // namespace

TEST(TunnelList, StatusTextsAndExpiry) {
  struct Case {
    std::string name;
    bool enabled;
    std::optional<std::chrono::nanoseconds> until;
    std::string status;
    bool expired;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"no expiry", true, std::nullopt, "enabled", false, ""},
      {"disabled", false, std::nullopt, "disabled", false, dash},
      {"disabled and expiring", false, 2h, "disabled", false, dash},
      {"disabled and expired", false, -2h, "disabled", true, dash},
      {"90 minutes", true, 90min, "expires in 1h30m", false, ""},
      {"one hour exactly", true, 1h, "expires in 1h0m", false, ""},
      {"59m59s", true, 59min + 59s, "expires in 59m", false, ""},
      {"30 seconds", true, 30s, "expires in 0m", false, ""},
      {"one nanosecond", true, 1ns, "expires in 0m", false, ""},
      {"at its expiry", true, 0ns, "expired", true, dash},
      {"past", true, -5min, "expired", true, dash},
      {"26 hours", true, 26h + 5min + 30s, "expires in 26h5m", false, ""},
  };
  for (const auto& c : cases) {
    auto t = live();
    t.Enabled = c.enabled;
    if (c.until) t.ExpiresAt = at(*c.until);
    EXPECT_EQ(app::tunnelStatusText(t, fixedNow()), c.status) << c.name;
    EXPECT_EQ(app::tunnelExpired(t, fixedNow()), c.expired) << c.name;
    EXPECT_EQ(app::tunnelLabel(t, fixedNow()), c.label) << c.name;
  }
  auto dir = live();
  dir.ServeDir = "/srv/site";
  dir.Enabled = false;
  EXPECT_EQ(app::tunnelLabel(dir, fixedNow()), "files");
}

TEST(TunnelList, FarExpiriesSaturate) {
  auto t = live();
  t.ExpiresAt = support::parse_rfc3339("9999-12-31T23:59:59Z").value();
  EXPECT_EQ(app::timeUntil(*t.ExpiresAt, fixedNow()), std::chrono::nanoseconds::max());
  EXPECT_EQ(app::tunnelStatusText(t, fixedNow()), "expires in 2562047h47m");
  t.ExpiresAt = support::parse_rfc3339("0001-01-01T00:00:00Z").value();
  EXPECT_EQ(app::tunnelStatusText(t, fixedNow()), "expired");
}

TEST(TunnelList, TableAlignsByCharactersWithTheEmDashAsOne) {
  ferrovel::TunnelList tunnels;
  auto a = live("localhost", 3000);
  a.SslReady = true;
  a.Websockets = true;
  tunnels["app.example.com"] = a;
  auto b = live("127.0.0.1", 8080);
  b.Enabled = false;
  b.TlsTermination = "server-tls";
  tunnels["b.example.com"] = b;
  auto c = live("localhost", 0);
  c.ServeDir = "/srv";
  c.TlsTermination = "";
  c.ExpiresAt = at(90min);
  tunnels["files.example.com"] = c;
  auto d = live("::1", 9);
  d.TlsTermination = "client";
  tunnels["v6.example.com"] = d;

  app::UpstreamLabels labels{{"b.example.com", dash}, {"files.example.com", "files"}};
  app::upstreamResults results{{"app.example.com", {upstreamState::upstreamReachable, 200}},
                               {"v6.example.com", {upstreamState::upstreamNoServer, 0}}};
  EXPECT_EQ(app::tunnelTable(tunnels, results, labels, fixedNow()),
            "DOMAIN             TARGET          TLS         SSL      WS  STATUS            UPSTREAM\n"
            "app.example.com    localhost:3000  server      ready    on  enabled           HTTP 200\n"
            "b.example.com      127.0.0.1:8080  server-tls  pending  -   disabled          " + dash + "\n"
            "files.example.com  localhost:0                 n/a      -   expires in 1h30m  files\n"
            "v6.example.com     ::1:9           client      n/a      -   enabled           no server\n");
}

TEST(TunnelList, CheckBlockIsSortedAndSkipsHealthyUpstreams) {
  EXPECT_EQ(app::checkBlock({}), "");
  EXPECT_EQ(app::checkBlock({{"a", {upstreamState::upstreamReachable, 200}},
                             {"b", {upstreamState::upstreamReachable, 302}}}),
            "");
  const app::upstreamResults results{
      {"a.example", {upstreamState::upstreamReachable, 500}},
      {"b.example", {upstreamState::upstreamReachable, 200}},
      {"c.example", {upstreamState::upstreamNoServer, 0}},
      {"d.example", {upstreamState::upstreamNotHTTP, 0}},
      {"e.example", {upstreamState::upstreamReachable, 404}},
  };
  EXPECT_EQ(app::checkBlock(results),
            "\n  ***** CHECK THESE TUNNELS *****\n"
            "  [NOTICE] c.example: nothing is listening " + dash + " is your local server running on that port?\n"
            "  [NOTICE] e.example: HTTP 404 " + dash +
                " app is up, but \"/\" returned an error (often fine if it serves other paths).\n"
            "  [WARNING] a.example: HTTP 500 " + dash + " your local app is returning a server error.\n"
            "  [WARNING] d.example: listening but not speaking HTTP " + dash +
                " wrong port, or an HTTPS-only / non-web service?\n");
}

TEST(TunnelList, JsonItemsSortedWithNullExpiriesAndOmittedEmptyFields) {
  ferrovel::TunnelList tunnels;
  auto z = live("localhost", 3000);
  z.ClientName = "pc";
  z.ExpiresAt = support::parse_rfc3339("2026-01-02T05:34:05.5+02:00").value();  // 30 minutes and half a second from now
  tunnels["z.example"] = z;
  auto a = live("localhost", 0);
  a.ServeDir = "/srv/site";
  tunnels["a.example"] = a;
  auto m = live("127.0.0.1", 5432);
  m.ExpiresAt = at(500ms);
  tunnels["m.example"] = m;
  auto n = live("127.0.0.1", 1);
  n.ExpiresAt = at(-1500ms);
  tunnels["n.example"] = n;

  app::UpstreamLabels labels{{"a.example", "files"}, {"n.example", dash}};
  app::upstreamResults results{{"z.example", {upstreamState::upstreamReachable, 404}},
                               {"m.example", {upstreamState::upstreamNoServer, 0}}};
  auto text = app::tunnelsJSON(tunnels, results, labels, fixedNow());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([
  {
    "domain": "a.example",
    "client_address": "localhost",
    "client_port": 0,
    "target": "localhost:0",
    "serve_dir": "/srv/site",
    "tls_termination": "server",
    "ssl_ready": false,
    "websockets": false,
    "enabled": true,
    "expired": false,
    "expires_at": null,
    "expires_in_seconds": null
  },
  {
    "domain": "m.example",
    "client_address": "127.0.0.1",
    "client_port": 5432,
    "target": "127.0.0.1:5432",
    "tls_termination": "server",
    "ssl_ready": false,
    "websockets": false,
    "enabled": true,
    "expired": true,
    "expires_at": "2026-01-02T03:04:05.5Z",
    "expires_in_seconds": 0,
    "upstream": "no server"
  },
  {
    "domain": "n.example",
    "client_address": "127.0.0.1",
    "client_port": 1,
    "target": "127.0.0.1:1",
    "tls_termination": "server",
    "ssl_ready": false,
    "websockets": false,
    "enabled": true,
    "expired": true,
    "expires_at": "2026-01-02T03:04:03.5Z",
    "expires_in_seconds": -1
  },
  {
    "domain": "z.example",
    "client_name": "pc",
    "client_address": "localhost",
    "client_port": 3000,
    "target": "localhost:3000",
    "tls_termination": "server",
    "ssl_ready": false,
    "websockets": false,
    "enabled": true,
    "expired": false,
    "expires_at": "2026-01-02T05:34:05.5+02:00",
    "expires_in_seconds": 1800,
    "upstream": "HTTP 404",
    "upstream_code": 404
  }
]
)");
}
