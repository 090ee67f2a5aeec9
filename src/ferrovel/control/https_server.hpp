#pragma once

// The HTTPS server of "client" tunnels: what a visitor's TLS stream is served
// with once its handshake is done. HTTP/2 when the handshake chose "h2",
// HTTP/1.1 otherwise; the server's clean-path redirect first, then every
// request goes to the request proxy (http/proxy/) with the tunnel's record,
// the session's target and the client's behindProxy flag. Bodies, responses
// and upgraded relays have no time limit; the wait for a request head (and
// so the idle time of a kept-alive HTTP/1.1 connection) is bounded.
//
// One upstream client (and so one pool of idle upstream connections per
// upstream address) serves every tunnel of the process.

#include <chrono>

#include "ferrovel/control/client.hpp"

namespace ferrovel {

struct HttpsServerSettings {
  // "X-Forwarded-For" extends the visitor's own (see connect --behind-proxy).
  bool behindProxy = false;
  // The bound of one upstream exchange, from sending to the end of the body.
  std::chrono::milliseconds exchangeLimit{30000};
  // The pause after wrong Basic credentials (that request only).
  std::chrono::milliseconds wrongCredentialsPause{2000};
  // The longest wait for a complete HTTP/1.1 request head.
  std::chrono::milliseconds headTimeout{120000};
};

// The server. HTTP/2 extended CONNECT (WebSockets over HTTP/2) is announced
// when FERROVEL_HTTP2_EXTENDED_CONNECT is "1" at the time this is called.
HttpsServer makeHttpsServer(HttpsServerSettings settings = {});

}  // namespace ferrovel
