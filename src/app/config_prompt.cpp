#include "app/config_prompt.hpp"

#include <cstdio>

#include "app/build_info.hpp"
#include "cli/fail.hpp"
#include "platform/platform.hpp"

namespace app {
namespace {

void write_out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// One line from standard input, line feed included; empty at the end of
// input or on a read error.
std::string read_stdin_line() {
  std::string line;
  for (;;) {
    const int c = std::getc(stdin);
    if (c == EOF) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

const PromptConsole& standardConsole() {
  static const PromptConsole console{read_stdin_line, write_out};
  return console;
}

std::string ask(const PromptConsole& console, std::string_view prompt) {
  console.write(prompt);
  return std::string(trimSpace(console.readLine()));
}

ferrovel::ClientConfig requireConfig() {
  auto c = ferrovel::loadClientConfig();
  if (!c) cli::Fail("No client config found. Run 'ferrovel' first to set up.");
  return std::move(*c);
}

std::expected<void, std::string> saveClientConfig(const ferrovel::ClientConfig& config) {
  auto path = ferrovel::writeClientConfig(config);
  if (!path) return std::unexpected(std::move(path.error()));
  write_out("Config saved to " + *path + "\n");
  return {};
}

std::string defaultClientName(std::string_view hostName) {
  constexpr std::string_view suffix = ".local";
  if (hostName.size() > 5 && hostName.ends_with(suffix)) hostName.remove_suffix(suffix.size());
  return std::string(hostName);
}

std::string maskToken(std::string_view token) {
  // The first and last four characters only hint at a long token; for eight
  // or fewer they would be the whole secret, so nothing is shown then.
  if (token.size() <= 8) return "...";
  return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
}

std::string_view trimSpace(std::string_view s) {
  // Length of the white-space character at the front / back, 0 when none.
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
    if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE3\x80\x80")) return 3;  // U+1680, U+3000
    if (t.size() >= 3 && c == 0xE2) {
      const auto c1 = static_cast<unsigned char>(t[1]);
      const auto c2 = static_cast<unsigned char>(t[2]);
      if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    }
    return 0;
  };
  auto space_at_back = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      const std::string_view tail = t.substr(t.size() - n);
      if (space_at_front(tail) == n) return n;
    }
    return 0;
  };
  while (const std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (const std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::expected<ferrovel::ClientConfig, std::string> promptConfigWith(
    const std::optional<ferrovel::ClientConfig>& current, const PromptConsole& console, std::string_view hostName,
    std::string_view defaultServer) {
  const std::string server =
      current && !current->ServerAddr.empty() ? current->ServerAddr : std::string(defaultServer);
  const std::string defaultName =
      current && !current->ClientName.empty() ? current->ClientName : defaultClientName(hostName);
  const std::string currentToken = current ? current->Token : std::string();

  std::string token = ask(console, currentToken.empty() ? "Token: " : "Token [" + maskToken(currentToken) + "]: ");
  if (token.empty()) token = currentToken;
  if (token.empty()) return std::unexpected(std::string("Token is required"));

  std::string name = ask(console, "Client name [" + defaultName + "]: ");
  if (name.empty()) name = defaultName;

  ferrovel::ClientConfig out;
  out.ServerAddr = server;
  out.Token = token;
  out.ClientName = name;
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
