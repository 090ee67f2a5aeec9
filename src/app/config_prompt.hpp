#pragma once

// The configuration as the commands meet it on the console: the prompts for
// the token and the client name, saving with its confirmation line, and the
// commands' demand for a stored configuration.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ferrovel/control/config.hpp"

namespace app {

// The configuration, or Fail("No client config found. Run 'ferrovel' first to set up.").
ferrovel::ClientConfig requireConfig();

// Asks for the token and client name on the console; may end the process
// with "Token is required".
ferrovel::ClientConfig promptConfig(const std::optional<ferrovel::ClientConfig>& current);

// Writes the file (see ferrovel::writeClientConfig for the errors) and
// prints "Config saved to PATH".
std::expected<void, std::string> saveClientConfig(const ferrovel::ClientConfig& config);

// --- the pieces of the prompts, for callers and tests ------------------------

struct PromptConsole {
  // One line including its line feed, or what remains before the end of
  // input (empty at the end). Read errors count as the end of input.
  std::function<std::string()> readLine;
  // Prompt text, written as it is.
  std::function<void(std::string_view)> write;
};

// Standard input and standard output.
const PromptConsole& standardConsole();

// Writes the prompt and reads one answer with Unicode white space trimmed at
// both ends (support::trim_unicode_space).
std::string ask(const PromptConsole& console, std::string_view prompt);

// The default client name for a host name: a name longer than five
// characters that ends in ".local" (exact case) loses that ending.
std::string defaultClientName(std::string_view hostName);

// How a stored token is shown in the prompt "Token [%s]: ": its first four
// characters, "...", its last four. A token of eight characters or fewer is
// never shown; the prompt then reads "Token [...]: ".
std::string maskToken(std::string_view token);

// promptConfig over a given console, host name and default server. The only
// error is "Token is required" (nothing has been written to disk).
std::expected<ferrovel::ClientConfig, std::string> promptConfigWith(
    const std::optional<ferrovel::ClientConfig>& current, const PromptConsole& console, std::string_view hostName,
    std::string_view defaultServer);

}  // namespace app
