// The failure report: scanner-probe guesses, the log line and the 502 page.

#include "ferrovel/http/proxy/bad_gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrovel/http/proxy/log_error.hpp"
#include "ferrovel/http/proxy/websocket.hpp"
#include "support/log.hpp"

namespace {

using Tunnel = ferrovel::http::proxy::ProxyTunnel;
using ferrovel::http::Request;
using namespace ferrovel::http::proxy;

// Sets just method and target; a test that needs a remote address or headers adds them itself.
Request get(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

TEST(LikelyScannerProbe, Table) {
  struct Case {
    std::string target;
    bool probe;
    std::string reason;
  };
  // Matching ignores case and looks at the path only: a query such as "?q=/.env" does not count,
  // and the scheme and host of an absolute target are skipped. The rows without a guess mark the
  // borders, for example "/app/.git" without a following slash.
  const Case cases[] = {
      {"/.env", true, "env_probe"},
      {"/.ENV", true, "env_probe"},
      {"/.env.local", true, "env_probe"},
      {"/app/.git/config", true, "git_probe"},
      {"/app/.git", false, ""},
      {"/wp-admin/setup.php", true, "wordpress_probe"},
      {"/wp-login.php", true, "wordpress_probe"},
      {"/phpMyAdmin/", true, "phpmyadmin_probe"},
      {"/administrator", true, "admin_probe"},
      {"/static/admin.css", false, ""},
      {"/x/admin/y", true, "admin_probe"},
      {"/actuator/health", true, "spring_actuator_probe"},
      {"/server-status", true, "apache_status_probe"},
      {"/cgi-bin/luci", true, "cgi_probe"},
      {"/boaform/formLogin", true, "router_probe"},
      // The first matching row decides: "/admin/" inside beats a later prefix.
      {"/boaform/admin/formLogin", true, "admin_probe"},
      {"/vendor/phpunit/src/Util/PHP/eval-stdin.php", true, "phpunit_probe"},
      {"/.DS_Store", true, "dotfile_probe"},
      {"/robots.txt", true, "crawler_probe"},
      {"/sitemap.xml?x=1", true, "crawler_probe"},
      {"/", false, ""},
      {"/?q=/.env", false, ""},
      {"http://a.example/.env", true, "env_probe"},
  };
  for (const auto& c : cases) {
    auto g = likelyScannerProbe(get(c.target));
    EXPECT_EQ(g.probe, c.probe) << c.target;
    EXPECT_EQ(g.reason, c.reason) << c.target;
  }
  EXPECT_FALSE(likelyScannerProbe(get("")).probe);
}

// The query is cut off, but percent escapes stay as sent, so "/a%20b?x=1" is logged as "/a%20b". A
// target that has text but no path becomes "/", while an entirely empty one stays empty.
TEST(RequestPathForLog, Table) {
  EXPECT_EQ(requestPathForLog(get("/a%20b?x=1")), "/a%20b");
  EXPECT_EQ(requestPathForLog(get("?x=1")), "/");
  EXPECT_EQ(requestPathForLog(get("http://h")), "/");
  EXPECT_EQ(requestPathForLog(get("")), "");
}

// The list is flat, with keys and values taking turns. In the long case below, 7 is no text key,
// so it goes together with its "x"; "b" is first true and then -3; "tail" has no partner. What
// remains prints as "map[a: b:-3]", with the empty value of "a" still shown.
TEST(LogError, PrintsPairsSortedByKey) {
  EXPECT_EQ(errorLine("failed to create upstream request",
                      {std::string("domain"), std::string("demo"), std::string("error"), ErrorValue{"boom"}}),
            "[error] failed to create upstream request map[domain:demo error:boom]");
  EXPECT_EQ(errorLine("plain", {}), "[error] plain");
  // A non-text key is skipped; later keys win; a trailing element is ignored.
  EXPECT_EQ(errorLine("m", {std::int64_t{7}, std::string("x"), std::string("b"), true, std::string("a"),
                            std::string(""), std::string("b"), std::int64_t{-3}, std::string("tail")}),
            "[error] m map[a: b:-3]");
  // Only unusable pairs: no map is printed.
  EXPECT_EQ(errorLine("m", {true, std::string("x")}), "[error] m");
  // An empty list gives no map at all rather than an empty one, which is how errorLine knows to
  // leave out the "map[...]" part.
  EXPECT_EQ(kvsToMap({}), std::nullopt);
}

TEST(FailureReport, LogsOneLineWithTheRequestsPairs) {
  std::vector<std::string> lines;
  // The sink refers to a local vector and copies each line, as a view need not outlive the call.
  support::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  Tunnel t;
  t.Domain = "demo.example.com";
  t.Owner = "ann";
  t.ClientName = "laptop";
  Request v = get("/.ENV");
  v.remoteAddr = "198.51.100.8:5000";
  v.header.set("User-Agent", "curl/8");
  // The scanner guess is worked out by the caller and handed in. The path is logged as sent,
  // "/.ENV", though the guess ignored its case.
  logUpstreamFailure(v, t, likelyScannerProbe(v), "dial tcp 127.0.0.1:9: connect: connection refused");
  // The sink must be removed before the assertions: a failing ASSERT returns at once, and later
  // log lines would then reach a vector that no longer exists.
  support::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  // Searching instead of comparing leaves room for text before "[error]". The pairs must come out
  // sorted by key, and failure_kind is added by logUpstreamFailure, as the test never passes it.
  EXPECT_NE(lines[0].find("[error] upstream request failed map[client_name:laptop domain:demo.example.com "
                          "error:dial tcp 127.0.0.1:9: connect: connection refused failure_kind:app_unreachable "
                          "method:GET owner:ann path:/.ENV remote_addr:198.51.100.8:5000 scanner_probe:true "
                          "scanner_reason:env_probe user_agent:curl/8]\n"),
            std::string::npos)
      << lines[0];
}

TEST(RenderBadGateway, HeadersSectionsAndEscaping) {
  Tunnel t;
  // Holds the five characters that matter in HTML text and attributes: <, ', &, \" and >. Each
  // must appear in the page only in escaped form.
  t.ClientAddress = "<local'&\">";
  t.ClientPort = 3000;
  auto page = renderBadGateway(t);
  EXPECT_EQ(page.status, 502);
  // Comparing the whole list also fixes the order of the headers and rules out extra ones.
  EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/html; charset=utf-8"},
                              {"X-Ferrovel-Error", "bad-gateway"},
                              {"X-Ferrovel-Failure", "app-unreachable"}}));
  const std::string& b = page.body;
  EXPECT_NE(b.find("&lt;local&#39;&amp;&#34;&gt;:3000"), std::string::npos);
  EXPECT_EQ(b.find("<local"), std::string::npos);
  // The sections in their order.
  std::size_t at = 0;
  // Each search starts where the previous piece was found, so a section that moved ahead of its
  // predecessor is reported as missing.
  for (std::string_view piece : {"<title>502 ferrovel</title>", "ferrovel can't reach your local service",
                                 "class=\"sub\"", "Start here", "http://localhost:3000", "ferrovel add",
                                 "Common dev-server gotchas", "Docker:", "-p 3000:3000", "Docker Desktop (macOS):",
                                 "Host binding:", "192.168.1.50:3000", "class=\"footer\"", "Served by"}) {
    auto found = b.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // The page must do without scripts and images.
  EXPECT_EQ(b.find("<script"), std::string::npos);
  EXPECT_EQ(b.find("<img"), std::string::npos);

  Tunnel dir;  // a directory tunnel: empty address, port 0
  EXPECT_NE(renderBadGateway(dir).body.find("<span class=\"mono\">:0</span>"), std::string::npos);
}

TEST(WebSocketUpgrade, Recognition) {
  struct Case {
    const char* name;
    int major;
    std::string method, upgrade, connection, protocol;
    bool upgradeWant, h2Want;
  };
  // For HTTP/1 it is enough that Upgrade is present and that Connection lists the token "upgrade"
  // in any case; the value "foo" passes too. For HTTP/2 the method must be exactly CONNECT and
  // ":protocol" must name websocket, in any case.
  const Case cases[] = {
      {"h1 handshake", 1, "GET", "websocket", "Upgrade", "", true, false},
      {"h1 list", 1, "GET", "websocket", "keep-alive, Upgrade", "", true, false},
      {"h1 list, blanks and case", 1, "GET", "foo", " keep-alive ,  uPgRaDe ", "", true, false},
      {"h1 no Upgrade header", 1, "GET", "", "upgrade", "", false, false},
      {"h1 no token", 1, "GET", "websocket", "keep-alive", "", false, false},
      {"h2 connect", 2, "CONNECT", "", "", "WebSocket", true, true},
      {"h2 connect other protocol", 2, "CONNECT", "", "", "h2c", false, false},
      {"h1 connect", 1, "CONNECT", "", "", "websocket", false, false},
      {"h2 lower-case method", 2, "connect", "", "", "websocket", false, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.protoMajor = c.major;
    r.method = c.method;
    // An empty field in the table leaves the header out, so those rows test a missing header and
    // not an empty one.
    if (!c.upgrade.empty()) r.header.set("Upgrade", c.upgrade);
    if (!c.connection.empty()) r.header.set("Connection", c.connection);
    if (!c.protocol.empty()) r.header.set(":protocol", c.protocol);
    EXPECT_EQ(isWebSocketUpgrade(r), c.upgradeWant) << c.name;
    EXPECT_EQ(isH2WebSocketConnect(r), c.h2Want) << c.name;
  }
  const auto a = newWebSocketKey();
  const auto b = newWebSocketKey();
  // 24 characters ending in "==" are the base64 form of 16 bytes, the size the WebSocket handshake
  // asks for.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  // Each handshake needs a fresh key, so two calls must not give the same one.
  EXPECT_NE(a, b);
}

}  // namespace
