// Fuzz target: the upstream header templates and the forwarding headers,
// over a visitor's request made of the input. The input is cut at NUL bytes
// into a template, the visitor's host, remote address, a header name and
// its value.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ferrovel/http/proxy/forwarding.hpp"
#include "fuzz_check.hpp"

namespace hp = ferrovel::http::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto p = fuzz::pieces(input, 5);
  p.resize(5);

  ferrovel::http::Request visitor;
  visitor.method = "GET";
  visitor.target = "/";
  visitor.host = std::string(p[1]);
  visitor.remoteAddr = std::string(p[2]);
  visitor.tls = !p[0].empty() && (p[0].front() & 1);
  if (!p[3].empty()) visitor.header.add(p[3], std::string(p[4]));
  visitor.header.add("Upgrade", "websocket");

  const std::string_view scheme = hp::schemeOf(visitor);
  fuzz::check(scheme == "http" || scheme == "https", "the scheme is http or https");

  ferrovel::http::Header out;
  const auto remote = hp::setForwardingHeaders(visitor, out, true);
  const std::string remoteHost = remote ? *remote : std::string();
  if (remote) {
    auto split = hp::splitHostPort(visitor.remoteAddr);
    fuzz::check(split && split->host == *remote, "the remote host is the address's host");
  }

  const std::string resolved = hp::resolveHeaderTemplate(p[0], visitor, scheme, remoteHost);
  // A template without a brace is taken as written.
  if (p[0].find('{') == std::string_view::npos) fuzz::check(resolved == p[0], "plain text stays as written");

  std::map<std::string, std::string> templates;
  if (!p[3].empty()) templates[std::string(p[3])] = std::string(p[0]);
  templates["X-Scheme"] = "{scheme}://{host}";
  hp::applyHeaderTemplates(templates, visitor, scheme, remoteHost, out);
  hp::applyHeaderTemplates(std::nullopt, visitor, scheme, remoteHost, out);

  if (auto hostPort = hp::splitHostPort(p[1])) {
    const std::string joined = hp::joinHostPort(hostPort->host, hostPort->port);
    auto again = hp::splitHostPort(joined);
    fuzz::check(again && again->host == hostPort->host && again->port == hostPort->port, "host and port round-trip");
  }
  return 0;
}
