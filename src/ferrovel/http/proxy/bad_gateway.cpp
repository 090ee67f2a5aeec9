/*
 * Reports a failed upstream exchange twice: as a log line for the operator and as an HTML page for
 * the visitor. likelyScannerProbe matches the request path against a fixed rule table, and its
 * guess is passed to logUpstreamFailure, where it only labels the log entry. renderBadGateway
 * works from the tunnel alone, so the page is the same for probes and ordinary visitors. It
 * returns headers and body as data and leaves sending them to the caller.
 */
#include "ferrovel/http/proxy/bad_gateway.hpp"

#include <array>

#include <fmt/format.h>

#include "ferrovel/http/proxy/log_error.hpp"
#include "support/text.hpp"

namespace ferrovel::http::proxy {

namespace {

struct ProbeRule {
  std::string_view prefix;
  std::string_view reason;
};

// The first matching rule decides the reason, so order matters where a path fits several. Prefixes
// must be lower case, because the path is lower-cased before the comparison: "/.DS_Store" is found
// through "/.ds_store".
constexpr std::array<ProbeRule, 14> kProbeRules{{
    {"/.env", "env_probe"},
    {"/.git", "git_probe"},
    {"/wp-admin", "wordpress_probe"},
    {"/wp-login", "wordpress_probe"},
    {"/phpmyadmin", "phpmyadmin_probe"},
    {"/admin", "admin_probe"},
    {"/actuator", "spring_actuator_probe"},
    {"/server-status", "apache_status_probe"},
    {"/cgi-bin", "cgi_probe"},
    {"/boaform", "router_probe"},
    {"/vendor/phpunit", "phpunit_probe"},
    {"/.ds_store", "dotfile_probe"},
    {"/robots.txt", "crawler_probe"},
    {"/sitemap.xml", "crawler_probe"},
}};

}  // namespace

ProbeGuess likelyScannerProbe(const Request& visitor) {
  if (!visitor.hasUrl()) return {};
  std::string path(visitor.escapedPath());
  if (path.empty()) path.assign(1, '/');
  for (char& c : path) {
    // Only ASCII capitals are shifted, by the fixed distance of 32 ('A' is 65, 'a' is 97), so the
    // result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const std::string_view p = path;
  for (const auto& rule : kProbeRules) {
    // At the start of the path the prefix needs no boundary after it: "/administrator" counts as
    // "/admin".
    if (p.starts_with(rule.prefix)) return {true, std::string(rule.reason)};
    // The prefix followed by "/" anywhere.
    for (auto at = p.find(rule.prefix); at != std::string_view::npos; at = p.find(rule.prefix, at + 1)) {
      // Deeper in the path a slash must follow: "/api/admin/users" has "/admin" at 4 and a slash
      // at 10, so it matches, while "/api/admin" ends at 10 and does not. The search goes on past
      // a failed hit, because a later one may still qualify.
      const auto after = at + rule.prefix.size();
      if (after < p.size() && p[after] == '/') return {true, std::string(rule.reason)};
    }
  }
  return {};
}

std::string requestPathForLog(const Request& visitor) {
  if (!visitor.hasUrl()) return {};
  // The path keeps its original case here, unlike the lower-cased copy used for the probe rules.
  std::string path(visitor.escapedPath());
  if (path.empty()) path.assign(1, '/');
  return path;
}

std::string htmlEscape(std::string_view s) {
  return support::html_escape(s);
}

namespace {

// The gotchas of dev servers on the platforms developers use.
std::string unixAdvice(std::int64_t port) {
  // The text goes through fmt, so {0} is filled in at each place: port 3000 gives "-p 3000:3000".
  // A literal brace added here would have to be doubled.
  return fmt::format(R"(    <h2>Common dev-server gotchas</h2>
    <ul>
      <li><b>Docker:</b> publish the container's port to the host with <span class="mono">-p {0}:{0}</span>. From the host, <span class="mono">http://localhost:{0}</span> must open in your browser; if it does not, the container is not wired up yet.</li>
      <li><b>Docker Desktop (macOS):</b> ferrovel runs on your Mac and connects to localhost, so the container's port still has to be published to the host. <span class="mono">host.docker.internal</span> only matters from inside the container.</li>
      <li><b>Host binding:</b> if your service listens on one LAN address instead of localhost, pass host:port to ferrovel add, for example <span class="mono">ferrovel add myapp.example.com 192.168.1.50:{0}</span>.</li>
    </ul>
)",
                     port);
}

}  // namespace

BadGatewayPage renderBadGateway(const ProxyTunnel& tunnel) {
  BadGatewayPage page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"},
                  {"X-Ferrovel-Error", "bad-gateway"},
                  {"X-Ferrovel-Failure", "app-unreachable"}};
  // The address is escaped because it goes into the page as markup; the port is a number and needs
  // no escaping.
  const std::string addr = fmt::format("{}:{}", htmlEscape(tunnel.ClientAddress), tunnel.ClientPort);
  const auto port = tunnel.ClientPort;
  // Braces of the style sheet are doubled so that fmt prints them as single ones. {2} stands at
  // the start of its line because the advice block brings its own indentation and final line
  // break.
  page.body = fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>502 ferrovel</title>
  <style>
    body {{ background: #0f0f0f; color: #e5e5e5; line-height: 1.55; font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; margin: 0; }}
    main {{ max-width: 640px; margin: 60px auto 40px; padding: 0 24px; }}
    .mono {{ font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; background: #1c1c1c; border-radius: 4px; padding: 1px 5px; font-size: 13px; }}
    h2 {{ font-size: 12px; color: #888; text-transform: uppercase; letter-spacing: 0.06em; margin-top: 32px; }}
    b, strong {{ color: #fff; font-weight: 600; }}
    a {{ color: #60a5fa; }}
    .sub {{ color: #bbb; }}
    .footer {{ font-size: 12px; color: #666; text-align: center; margin-top: 48px; padding-top: 16px; border-top: 1px solid #262626; }}
  </style>
</head>
<body>
  <main>
    <h1>ferrovel can't reach your local service</h1>
    <p class="sub">ferrovel tried to connect to <span class="mono">{0}</span> and the connection was refused. This page is shown to whoever opened the tunnel URL &mdash; usually the developer who set it up.</p>
    <h2>Start here</h2>
    <ul>
      <li><b>Is your dev server actually running?</b> Open <span class="mono">http://localhost:{1}</span> in your own browser first. If that does not load, ferrovel cannot reach it either.</li>
      <li><b>Is the port right?</b> Compare the port your dev server prints when it starts with the one you passed to <span class="mono">ferrovel add</span>.</li>
    </ul>
{2}    <p class="footer">Served by <a href="https://ferrovel.example">ferrovel</a></p>
  </main>
</body>
</html>
)",
                          addr, port, unixAdvice(port));
  return page;
}

void logUpstreamFailure(const Request& visitor, const ProxyTunnel& tunnel, const ProbeGuess& probe, std::string_view error) {
  // The list alternates key and value, and kvsToMap pairs it by position, so a value left out
  // would shift every pair after it. The printed order is that of the sorted keys, not the order
  // here.
  LogError("upstream request failed",
           {std::string("domain"), tunnel.Domain, std::string("owner"), tunnel.Owner, std::string("client_name"),
            tunnel.ClientName, std::string("method"), visitor.method, std::string("path"), requestPathForLog(visitor),
            std::string("user_agent"), visitor.header.get("User-Agent"), std::string("remote_addr"),
            visitor.remoteAddr, std::string("scanner_probe"), probe.probe, std::string("scanner_reason"), probe.reason,
            std::string("failure_kind"), std::string("app_unreachable"), std::string("error"),
            ErrorValue{std::string(error)}});
}

}  // namespace ferrovel::http::proxy
