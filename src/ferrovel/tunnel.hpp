#pragma once

// The record of one tunnel as the control server sends it, and the tunnel
// list (an object from tunnel key to record). Decoding follows Go's rules
// (see support/json.hpp): one bad record fails the whole list.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/timefmt.hpp"

namespace ferrovel {

struct Tunnel {
  std::string Domain;            // domain
  std::string ServerAddress;     // server_address
  std::int64_t ServerPort = 0;   // server_port
  std::string ServerPublicKey;   // server_public_key
  std::string Username;          // username
  std::int64_t TunnelPort = 0;   // tunnel_port
  std::string TunnelPrivateKey;  // tunnel_private_key
  std::string ClientAddress;     // client_address
  std::int64_t ClientPort = 0;   // client_port
  std::string ServeDir;          // serve_dir
  bool AllowExternalTcp = false; // allow_external_tcp
  std::string TlsTermination;    // tls_termination
  std::optional<bool> SslReady;  // ssl_ready
  std::string Owner;             // owner
  std::string ClientName;        // client_name
  std::string AuthUsername;      // auth_username
  std::string AuthPassword;      // auth_password
  std::string AuthToken;         // auth_token
  std::optional<std::map<std::string, std::string>> HeaderUp;  // header_up
  bool Enabled = false;          // enabled
  std::optional<support::Time> ExpiresAt;  // expires_at (instant compared)
  bool Websockets = false;       // websockets
  std::optional<bool> Protected;     // protected
  std::optional<bool> HasAuthToken;  // has_auth_token

  // Whether visitors must present credentials (token or Basic).
  bool HasAuth() const;

  // Every field takes part; an absent header map differs from an empty one,
  // and expiry instants are compared as times.
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

using TunnelList = std::map<std::string, Tunnel>;

// Decodes one record / the whole list; the error is the decoder's message.
std::expected<Tunnel, std::string> decodeTunnel(std::string_view json_text);
std::expected<TunnelList, std::string> decodeTunnelList(std::string_view json_text);

}  // namespace ferrovel
