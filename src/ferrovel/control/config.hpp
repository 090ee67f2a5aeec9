#pragma once

// The stored settings of the client: ~/.ferrovel/client.json.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

struct ClientConfig {
  std::string ServerAddr;   // serverAddr
  std::string Token;        // token
  std::string ClientName;   // clientName
  std::string CertDir;      // certDir
  std::string AcmeEmail;    // acmeEmail
  bool AcmeUseStaging = false;  // acmeUseStaging
  std::string AcmeCa;       // acmeCa
  std::string DnsServer;    // dnsServer
  bool BehindProxy = false; // behindProxy
  std::string Version;      // never stored

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// The home directory joined with ".ferrovel" (relative ".ferrovel" when the
// home directory is unknown). Computed anew on every call.
std::string configDir();
// configDir() joined with "client.json".
std::string configFilePath();

// The file's bytes for a record: members in field order, empty ones
// omitted, two-space indentation, no final line feed.
std::string encodeClientConfig(const ClientConfig& config);
// Decodes the file's bytes; none for a syntax error or a member of the wrong
// type (or a value that is not an object). Member names match without regard
// to letter case, unknown members are ignored, "Version" is never read. The
// literal null gives an empty record.
std::optional<ClientConfig> decodeClientConfig(std::string_view bytes);
// The same with the decoder's message.
std::expected<ClientConfig, std::string> parseClientConfig(std::string_view bytes);

// None when the file is missing, unreadable or not a valid configuration.
std::optional<ClientConfig> loadClientConfig();

// Writes the file (directory 0700, file 0600, replaced atomically) and
// returns its path. Errors: "failed to create config directory: %v",
// "failed to serialize config: %v", "failed to write config: %v".
std::expected<std::string, std::string> writeClientConfig(const ClientConfig& config);

}  // namespace ferrovel
