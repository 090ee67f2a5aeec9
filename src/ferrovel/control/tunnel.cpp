/*
 * Turns JSON into tunnel records. The text functions parse and pass the value on to the value
 * functions; the list decoder runs the record decoder on each member, and that one has fill() read
 * the fields into a fresh Tunnel. Errors travel up as strings and the first one ends the work, so
 * a caller gets either a complete result or a message, with no partly filled record.
 */
#include "ferrovel/control/tunnel.hpp"

namespace ferrovel {
namespace {

namespace json = support::json;

// Passed to json::read as the record's name for its messages, as in Tunnel.server_port.
constexpr std::string_view kRecord = "Tunnel";

// A time member: null clears it, a string must hold an RFC 3339 instant.
std::expected<void, std::string> read_time(const json::Value& object, std::string_view name,
                                           std::optional<support::Time>& target) {
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.items()) {
    // The scan does not stop at a match: if several keys match name, the last one visited decides,
    // and a later null clears an instant read earlier.
    if (!json::key_matches(key, name)) continue;
    if (value.is_null()) {
      target.reset();
      continue;
    }
    if (!value.is_string()) return std::unexpected(std::string("Time.UnmarshalJSON: input is not a JSON string"));
    auto t = support::parse_rfc3339(value.get_ref<const std::string&>());
    if (!t) return std::unexpected(std::move(t.error()));
    target = *t;
  }
  return {};
}

// Fills t from the members of an object.
std::expected<void, std::string> fill(const json::Value& o, Tunnel& t) {
  std::expected<void, std::string> r;
// Returns from fill() at the first member that fails, so the order below decides which error is
// reported: with both domain and server_port bad, it is domain's.
#define FERROVEL_READ(key, field)                 \
  if (r = json::read(o, key, t.field, kRecord); !r) return r
  FERROVEL_READ("domain", Domain);
  FERROVEL_READ("server_address", ServerAddress);
  FERROVEL_READ("server_port", ServerPort);
  FERROVEL_READ("server_public_key", ServerPublicKey);
  FERROVEL_READ("username", Username);
  FERROVEL_READ("tunnel_port", TunnelPort);
  FERROVEL_READ("tunnel_private_key", TunnelPrivateKey);
  FERROVEL_READ("client_address", ClientAddress);
  FERROVEL_READ("client_port", ClientPort);
  FERROVEL_READ("serve_dir", ServeDir);
  FERROVEL_READ("allow_external_tcp", AllowExternalTcp);
  FERROVEL_READ("tls_termination", TlsTermination);
  FERROVEL_READ("ssl_ready", SslReady);
  FERROVEL_READ("owner", Owner);
  FERROVEL_READ("client_name", ClientName);
  FERROVEL_READ("auth_username", AuthUsername);
  FERROVEL_READ("auth_password", AuthPassword);
  FERROVEL_READ("auth_token", AuthToken);
  FERROVEL_READ("header_up", HeaderUp);
  FERROVEL_READ("enabled", Enabled);
  // Goes through read_time, as the text has to be parsed into an instant; its wrong-type error
  // names no field.
  if (r = read_time(o, "expires_at", t.ExpiresAt); !r) return r;
  FERROVEL_READ("websockets", Websockets);
  FERROVEL_READ("protected", Protected);
  FERROVEL_READ("has_auth_token", HasAuthToken);
#undef FERROVEL_READ
  return {};
}

}  // namespace

bool Tunnel::HasAuth() const { return !AuthToken.empty() || !AuthUsername.empty() || !AuthPassword.empty(); }

std::expected<Tunnel, std::string> decodeTunnelValue(const support::json::Value& value) {
  Tunnel t;
  // Within a list this means that {"a": null} yields an entry "a" with an empty record, not a
  // missing entry.
  if (value.is_null()) return t;
  if (!value.is_object()) return std::unexpected(json::type_error(json::kind_of(value), "ferrovel.Tunnel"));
  if (auto r = fill(value, t); !r) return std::unexpected(std::move(r.error()));
  return t;
}

std::expected<TunnelList, std::string> decodeTunnelListValue(const support::json::Value& value) {
  TunnelList list;
  if (value.is_null()) return list;
  if (!value.is_object()) {
    return std::unexpected(json::type_error(json::kind_of(value), "map[string]ferrovel.Tunnel"));
  }
  for (const auto& [key, member] : value.items()) {
    // A repeated key replaces the earlier record as a whole.
    auto t = decodeTunnelValue(member);
    if (!t) return std::unexpected(std::move(t.error()));
    list[key] = std::move(*t);
  }
  return list;
}

std::expected<Tunnel, std::string> decodeTunnel(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return std::unexpected(std::move(v.error()));
  return decodeTunnelValue(*v);
}

std::expected<TunnelList, std::string> decodeTunnelList(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return std::unexpected(std::move(v.error()));
  return decodeTunnelListValue(*v);
}

}  // namespace ferrovel
