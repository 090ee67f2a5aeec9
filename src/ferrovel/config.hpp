#pragma once

// The stored settings of the client: ~/.ferrovel/client.json.

#include <expected>
#include <functional>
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

// A token goes into the "Authorization" header of every request: one with
// control characters (a line break would start a header of its own) is
// refused with "invalid token: it contains control characters". The token
// itself is never part of the message.
std::optional<std::string> checkToken(std::string_view token);

// None when the file is missing, unreadable or not a valid configuration.
std::optional<ClientConfig> loadClientConfig();

// Writes the file (directory 0700, file 0600, replaced atomically) and prints
// "Config saved to PATH". Errors: "failed to create config directory: %v",
// "failed to serialize config: %v", "failed to write config: %v".
std::expected<void, std::string> saveClientConfig(const ClientConfig& config);

// The configuration, or Fail("No client config found. Run 'ferrovel' first to set up.");
// a stored token that checkToken refuses fails with its message and
// "Run 'ferrovel reconfigure' to set it again" on a second line.
ClientConfig requireConfig();

// Asks for the token and client name on the console; may end the process
// with "Token is required".
ClientConfig promptConfig(const std::optional<ClientConfig>& current);

// --- the pieces of promptConfig, for callers and tests -----------------------

// The default client name for a host name: a name longer than five
// characters that ends in ".local" (exact case) loses that ending.
std::string defaultClientName(std::string_view hostName);

// How a stored token is shown in the prompt "Token [%s]: ": its first four
// characters, "...", its last four. A token shorter than four characters is
// never shown; the prompt then reads "Token [...]: ".
std::string maskToken(std::string_view token);

// Go's strings.TrimSpace (ASCII and Unicode white space).
std::string_view trimSpace(std::string_view s);

struct PromptConsole {
  // One line including its line feed, or what remains before the end of
  // input (empty at the end). Read errors count as the end of input.
  std::function<std::string()> readLine;
  // Prompt text, written as it is.
  std::function<void(std::string_view)> write;
};

// promptConfig over a given console, host name and default server. Errors:
// "Token is required", checkToken's refusal (nothing has been written to
// disk).
std::expected<ClientConfig, std::string> promptConfigWith(const std::optional<ClientConfig>& current,
                                                          const PromptConsole& console, std::string_view hostName,
                                                          std::string_view defaultServer);

}  // namespace ferrovel
