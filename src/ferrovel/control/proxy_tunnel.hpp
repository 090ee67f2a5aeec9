/*
 * Builds the proxy-side record field by field; a member not assigned here, such as ExpiresAt,
 * ServeDir or TunnelPrivateKey, does not reach it, so a new field the proxy needs takes a line of
 * its own.
 */
#pragma once

// What the request proxy reads of a tunnel record.

#include "ferrovel/control/tunnel.hpp"
#include "ferrovel/http/proxy/proxy_tunnel.hpp"

namespace ferrovel {

inline http::proxy::ProxyTunnel proxyTunnelOf(const Tunnel& t) {
  http::proxy::ProxyTunnel p;
  p.Domain = t.Domain;
  p.Enabled = t.Enabled;
  p.AuthUsername = t.AuthUsername;
  p.AuthPassword = t.AuthPassword;
  p.AuthToken = t.AuthToken;
  p.HeaderUp = t.HeaderUp;
  p.Websockets = t.Websockets;
  p.Owner = t.Owner;
  p.ClientName = t.ClientName;
  p.ClientAddress = t.ClientAddress;
  p.ClientPort = t.ClientPort;
  return p;
}

}  // namespace ferrovel
