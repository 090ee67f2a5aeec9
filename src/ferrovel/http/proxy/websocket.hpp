#pragma once

// Recognising protocol upgrades of visitors and the WebSocket key for
// translated HTTP/2 handshakes.

#include <string>

#include "ferrovel/http/request.hpp"

namespace ferrovel::http::proxy {

// HTTP/2 or later, method exactly "CONNECT", ":protocol" "websocket" (any case).
bool isH2WebSocketConnect(const Request& r);

// isH2WebSocketConnect, or a non-empty "Upgrade" together with a first
// "Connection" value that lists "upgrade" (any case, blanks trimmed).
bool isWebSocketUpgrade(const Request& r);

// 16 random bytes in padded standard base64; RFC 6455's sample nonce
// "dGhlIHNhbXBsZSBub25jZQ==" if the random source fails.
std::string newWebSocketKey();

}  // namespace ferrovel::http::proxy
