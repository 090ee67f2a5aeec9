#pragma once

// proxyRequest: the one handler of a "client"-mode tunnel's HTTPS server.
// For every visitor request, in this order: the disabled check (503), access
// control (401), the outgoing header set (a copy of the visitor's headers
// without "X-Ferrovel-Healthcheck", and without "Authorization" when the
// tunnel has credentials), the upstream URL, the method and body (an HTTP/2
// WebSocket CONNECT becomes a GET without body), the forwarding headers, the
// connection and upgrade headers, the tunnel's header templates, the
// tunnel's domain as upstream Host, the scanner-probe guess, the exchange,
// the 502 report when it fails, and then either the WebSocket relay (101)
// or the answer copied back (without hop-by-hop headers for HTTP/2
// visitors). Trailers are not passed on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ferrovel/http/server.hpp"
#include "ferrovel/http/upstream_client.hpp"
#include "ferrovel/http/proxy/proxy_tunnel.hpp"

namespace ferrovel::http::proxy {

struct ProxySettings {
  // The pause after wrong Basic credentials.
  std::chrono::milliseconds wrong_credentials_pause{2000};
};

// What the tunnel session hands the proxy: the upstream client, the
// upstream's host and port, behindProxy, the tunnel record.
struct ProxyTarget {
  std::shared_ptr<UpstreamClient> client;
  std::string host;
  std::int64_t port = 0;
  bool behindProxy = false;
  ProxyTunnel tunnel;
  ProxySettings settings;
};

awaitable<void> proxyRequest(ResponseWriter& w, const Request& r, RequestBody& body, const ProxyTarget& target);

// The handler for the tunnel's server: the clean-path redirect is the
// server's; every other request goes to proxyRequest.
Handler proxyHandler(std::shared_ptr<const ProxyTarget> target);

// The response headers an HTTP/2 visitor does not receive.
bool isConnectionHeader(std::string_view canonicalName);

// Relays bytes both ways until one direction stops, then closes both ends
// (the visitor's first). Returns when the first direction stopped.
awaitable<void> relayBoth(std::shared_ptr<ByteStream> visitor, std::shared_ptr<ByteStream> upstream);

}  // namespace ferrovel::http::proxy
