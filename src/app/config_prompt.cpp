/*
 * Asks for the token and client name, builds a ClientConfig from the answers, and loads or saves
 * the stored one. promptConfigWith works only on what it is given and returns its failure;
 * promptConfig hands it the real console, host name and default server and ends the process on
 * that failure. Answers pass through ask, so one made of blanks counts as empty and selects the
 * default.
 */
#include "app/config_prompt.hpp"

#include <cstdio>

#include "app/build_info.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "platform/platform.hpp"
#include "support/text.hpp"

namespace app {
namespace {


// One line from standard input, line feed included; empty at the end of
// input or on a read error.
std::string read_stdin_line() {
  std::string line;
  for (;;) {
    // The result stays an int until EOF is ruled out; as a char, a 0xFF byte could be mistaken for
    // the end of input.
    const int c = std::getc(stdin);
    if (c == EOF) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

const PromptConsole& standardConsole() {
  static const PromptConsole console{read_stdin_line, cli::writeOut};
  return console;
}

std::string ask(const PromptConsole& console, std::string_view prompt) {
  console.write(prompt);
  return std::string(support::trim_unicode_space(console.readLine()));
}

ferrovel::ClientConfig requireConfig() {
  auto c = ferrovel::loadClientConfig();
  if (!c) cli::Fail("No client config found. Run 'ferrovel' first to set up.");
  return std::move(*c);
}

std::expected<void, std::string> saveClientConfig(const ferrovel::ClientConfig& config) {
  auto path = ferrovel::writeClientConfig(config);
  if (!path) return std::unexpected(std::move(path.error()));
  cli::writeOut("Config saved to " + *path + "\n");
  return {};
}

std::string defaultClientName(std::string_view hostName) {
  constexpr std::string_view suffix = ".local";
  // "studio.local" becomes "studio", while "studio.LOCAL" and "studio.lan" stay as they are.
  if (hostName.size() > 5 && hostName.ends_with(suffix)) hostName.remove_suffix(suffix.size());
  return std::string(hostName);
}

std::string maskToken(std::string_view token) {
  // The first and last four characters only hint at a long token; for eight
  // or fewer they would be the whole secret, so nothing is shown then.
  if (token.size() <= 8) return "...";
  // "abcd1234wxyz" is shown as "abcd...wxyz". With at least nine characters the two ends cannot
  // overlap.
  return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
}

std::expected<ferrovel::ClientConfig, std::string> promptConfigWith(
    const std::optional<ferrovel::ClientConfig>& current, const PromptConsole& console, std::string_view hostName,
    std::string_view defaultServer) {
  // The server is never asked for: a stored address is kept, and the default fills in only when
  // there is none.
  const std::string server =
      current && !current->ServerAddr.empty() ? current->ServerAddr : std::string(defaultServer);
  const std::string defaultName =
      current && !current->ClientName.empty() ? current->ClientName : defaultClientName(hostName);
  const std::string currentToken = current ? current->Token : std::string();

  std::string token = ask(console, currentToken.empty() ? "Token: " : "Token [" + maskToken(currentToken) + "]: ");
  // An empty answer keeps the stored token, so the error below needs both an empty answer and no
  // stored token.
  if (token.empty()) token = currentToken;
  if (token.empty()) return std::unexpected(std::string("Token is required"));

  std::string name = ask(console, "Client name [" + defaultName + "]: ");
  if (name.empty()) name = defaultName;

  ferrovel::ClientConfig out;
  out.ServerAddr = server;
  out.Token = token;
  out.ClientName = name;
  // These settings have no prompt and would be lost on saving if they were not carried over. A
  // setting added to ClientConfig needs a line here too.
  if (current) {
    out.CertDir = current->CertDir;
    out.AcmeEmail = current->AcmeEmail;
    out.AcmeUseStaging = current->AcmeUseStaging;
    out.AcmeCa = current->AcmeCa;
    out.DnsServer = current->DnsServer;
    out.BehindProxy = current->BehindProxy;
  }
  return out;
}

ferrovel::ClientConfig promptConfig(const std::optional<ferrovel::ClientConfig>& current) {
  auto c = promptConfigWith(current, standardConsole(), platform::host_name(), build_info::defaultServer);
  if (!c) cli::Fail(c.error());
  return std::move(*c);
}

}  // namespace app
