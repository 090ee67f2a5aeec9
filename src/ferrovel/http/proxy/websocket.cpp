/*
 * Tells from a request's head alone whether the visitor wants to switch protocols, and makes the
 * key for a WebSocket handshake.
 */
#include "ferrovel/http/proxy/websocket.hpp"

#include <openssl/rand.h>

#include "support/base64.hpp"
#include "support/text.hpp"

namespace ferrovel::http::proxy {

bool isH2WebSocketConnect(const Request& r) {
  return r.protoMajor >= 2 && r.method == "CONNECT" && support::iequals_ascii(r.header.get(":protocol"), "websocket");
}

bool isWebSocketUpgrade(const Request& r) {
  // The HTTP/2 form needs no Upgrade header, so it must be accepted before the next check turns
  // away requests without one.
  if (isH2WebSocketConnect(r)) return true;
  if (r.header.get("Upgrade").empty()) return false;
  const std::string copy = r.header.get("Connection");
  std::string_view rest = copy;
  // "keep-alive, Upgrade" is tried as "keep-alive", then as " Upgrade", which matches once
  // trimmed.
  for (;;) {
    auto comma = rest.find(',');
    if (support::iequals_ascii(support::trim_ascii_space(rest.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string newWebSocketKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "dGhlIHNhbXBsZSBub25jZQ==";
  return support::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace ferrovel::http::proxy
