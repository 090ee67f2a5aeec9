#pragma once

// The fields of a tunnel record (control/tunnel.hpp) that the request proxy
// reads: its state, credentials, header templates and WebSocket switch, and
// for the failure report the owner, client and local target. The tunnel
// session fills it from the copy of the record it was started with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ferrovel::http::proxy {

struct ProxyTunnel {
  std::string Domain;
  bool Enabled = false;
  std::string AuthUsername;
  std::string AuthPassword;
  std::string AuthToken;
  std::optional<std::map<std::string, std::string>> HeaderUp;
  bool Websockets = false;
  std::string Owner;
  std::string ClientName;
  std::string ClientAddress;
  std::int64_t ClientPort = 0;
};

}  // namespace ferrovel::http::proxy
