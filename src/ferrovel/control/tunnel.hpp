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

#include "support/json.hpp"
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

  // Whether visitors must present credentials: a token (AuthToken) or Basic
  // credentials (AuthUsername or AuthPassword) are set. Protected and
  // HasAuthToken are not consulted.
  bool HasAuth() const;

  // Every field takes part; an absent header map differs from an empty one,
  // and expiry instants are compared as times.
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

using TunnelList = std::map<std::string, Tunnel>;

// Decodes one record / the whole list from JSON text. Member names match
// without regard to letter case, unknown members are ignored, a missing
// member leaves its field empty; the literal null gives an empty record
// (an empty list). The error is the decoder's message, e.g.
//   json: cannot unmarshal string into Go struct field Tunnel.server_port of type int
// and one bad record fails the whole list.
std::expected<Tunnel, std::string> decodeTunnel(std::string_view json_text);
std::expected<TunnelList, std::string> decodeTunnelList(std::string_view json_text);

// The same from an already parsed value.
std::expected<Tunnel, std::string> decodeTunnelValue(const support::json::Value& value);
std::expected<TunnelList, std::string> decodeTunnelListValue(const support::json::Value& value);

}  // namespace ferrovel
