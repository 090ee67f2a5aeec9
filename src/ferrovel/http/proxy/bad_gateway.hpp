#pragma once

// The failure report of the request proxy: when the exchange with the local
// upstream fails before a response head, one log line describes the request
// (with a guess whether it was a scanner's probe) and the visitor gets a 502
// page that tells the developer what to check.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferrovel/http/request.hpp"
#include "ferrovel/http/proxy/proxy_tunnel.hpp"

namespace ferrovel::http::proxy {

struct ProbeGuess {
  bool probe = false;
  std::string reason;  // empty when no probe
};

// Classifies the escaped path (lower-cased; empty counts as "/") by the
// ordered prefix rules: a rule matches when the path begins with its prefix
// or contains the prefix followed by "/". A request without URL is no probe.
ProbeGuess likelyScannerProbe(const Request& visitor);

// The escaped path, "/" when empty, empty text without URL.
std::string requestPathForLog(const Request& visitor);

// The five HTML-special characters escaped (& ' < > ").
std::string htmlEscape(std::string_view s);

// The complete 502 answer: its headers, in order, and the page.
struct BadGatewayPage {
  int status = 502;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
BadGatewayPage renderBadGateway(const ProxyTunnel& tunnel);

// Logs "upstream request failed" with the request's pairs (domain, owner,
// client_name, method, path, user_agent, remote_addr, scanner_probe,
// scanner_reason, failure_kind, error).
void logUpstreamFailure(const Request& visitor, const ProxyTunnel& tunnel, const ProbeGuess& probe, std::string_view error);

}  // namespace ferrovel::http::proxy
