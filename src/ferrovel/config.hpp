#pragma once

// The stored settings of the client: ~/.ferrovel/client.json.

#include <expected>
#include <optional>
#include <string>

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
// type. The literal null gives an empty record.
std::optional<ClientConfig> decodeClientConfig(std::string_view bytes);

// None when the file is missing, unreadable or not a valid configuration.
std::optional<ClientConfig> loadClientConfig();

// Writes the file (directory 0700, file 0600, replaced atomically) and prints
// "Config saved to PATH". Errors: "failed to create config directory: %v",
// "failed to serialize config: %v", "failed to write config: %v".
std::expected<void, std::string> saveClientConfig(const ClientConfig& config);

// The configuration, or Fail("No client config found. Run 'ferrovel' first to set up.").
ClientConfig requireConfig();

// Asks for the token and client name on the console; may end the process
// with "Token is required".
ClientConfig promptConfig(const std::optional<ClientConfig>& current);

}  // namespace ferrovel
