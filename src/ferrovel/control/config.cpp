/*
 * Converts the client's settings between a ClientConfig record and JSON text, and keeps that text
 * in one file under the user's configuration directory. Loading finds the path, reads the bytes
 * and parses them, and turns a failure at either step into an empty result. Writing goes the other
 * way: directory first, then encoding, then replacement of the file. Nothing is cached between
 * calls, so each load or write works out the path again.
 */
#include "ferrovel/control/config.hpp"

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/json.hpp"
#include "support/names.hpp"

namespace ferrovel {
namespace {

namespace json = support::json;

constexpr std::string_view kConfigFileName = "client.json";

}  // namespace

std::string configDir() {
  const auto home = platform::home_dir();
  // Without a home directory the result is relative, so the file's place then depends on the
  // process's working directory.
  if (!home) return std::string(support::kConfigDirName);
  return platform::join_path(*home, support::kConfigDirName);
}

std::string configFilePath() { return platform::join_path(configDir(), kConfigFileName); }

// Version has no line here, so records that differ in Version alone give the same bytes. A record
// with just Token and BehindProxy set yields two members, "token" and then "behindProxy".
std::string encodeClientConfig(const ClientConfig& c) {
  json::Ordered o = json::Ordered::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  auto flag = [&](const char* key, bool value) {
    if (value) o[key] = true;
  };
  text("serverAddr", c.ServerAddr);
  text("token", c.Token);
  text("clientName", c.ClientName);
  text("certDir", c.CertDir);
  text("acmeEmail", c.AcmeEmail);
  flag("acmeUseStaging", c.AcmeUseStaging);
  text("acmeCa", c.AcmeCa);
  text("dnsServer", c.DnsServer);
  flag("behindProxy", c.BehindProxy);
  return json::encode(o, 2);
}

std::expected<ClientConfig, std::string> parseClientConfig(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  ClientConfig c;
  // Tested before the object check, which would otherwise refuse null as a wrong type.
  if (v->is_null()) return c;
  if (!v->is_object()) return std::unexpected(json::type_error(json::kind_of(*v), "main.ClientConfig"));
  constexpr std::string_view record = "ClientConfig";
  std::expected<void, std::string> r;
  // The reads stop at the first failure and drop the partly filled record. With both "token" and
  // "certDir" of a wrong type, the error is the one for "token", wherever they stand in the file.
  // A new setting needs the same key here and in encodeClientConfig.
  if (!(r = json::read(*v, "serverAddr", c.ServerAddr, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "token", c.Token, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "clientName", c.ClientName, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "certDir", c.CertDir, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "acmeEmail", c.AcmeEmail, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "acmeUseStaging", c.AcmeUseStaging, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "acmeCa", c.AcmeCa, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "dnsServer", c.DnsServer, record))) return std::unexpected(r.error());
  if (!(r = json::read(*v, "behindProxy", c.BehindProxy, record))) return std::unexpected(r.error());
  return c;
}

std::optional<ClientConfig> decodeClientConfig(std::string_view bytes) {
  auto c = parseClientConfig(bytes);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<ClientConfig> loadClientConfig() {
  auto bytes = platform::read_file(configFilePath());
  if (!bytes) return std::nullopt;
  return decodeClientConfig(*bytes);
}

// The directory is made first because the write needs it to exist. The token is stored as plain
// text, hence the owner-only modes.
std::expected<std::string, std::string> writeClientConfig(const ClientConfig& config) {
  const std::string dir = configDir();
  if (auto r = platform::make_dirs(dir, 0700); !r) {
    return std::unexpected("failed to create config directory: " + r.error());
  }
  const std::string data = encodeClientConfig(config);
  const std::string path = platform::join_path(dir, kConfigFileName);
  // Written to a temporary file and renamed over the old one, so a crash or
  // a full disk never leaves a truncated configuration behind.
  if (auto r = platform::write_file_atomic(path, data, 0600); !r) {
    return std::unexpected("failed to write config: " + r.error());
  }
  return path;
}

}  // namespace ferrovel
