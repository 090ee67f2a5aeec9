/*
 * Reads, writes and asks for the client's stored settings. Loading goes from the file's bytes
 * through the JSON parser to a ClientConfig, and saving takes the reverse path. The prompt builds
 * a new record from typed answers, the current record and defaults, but does not store it; the
 * caller does that with saveClientConfig. Tokens are checked both when typed and when loaded for
 * use.
 */
#include "ferrovel/config.hpp"

#include <algorithm>
#include <cstdio>

#include "app/build_info.hpp"
#include "cli/fail.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/json.hpp"

namespace ferrovel {
namespace {

namespace json = support::json;

constexpr std::string_view kConfigDirName = ".ferrovel";
constexpr std::string_view kConfigFileName = "client.json";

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

std::string configDir() {
  const auto home = platform::home_dir();
  if (!home) return std::string(kConfigDirName);
  return platform::join_path(*home, kConfigDirName);
}

std::string configFilePath() { return platform::join_path(configDir(), kConfigFileName); }

// Empty strings and false flags are left out, so a record with nothing set encodes as an empty
// object and reads back equal. Version is not written. A new stored field needs a line here, one
// in parseClientConfig and, when it is not prompted for, one in promptConfigWith.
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

// Stops at the first member that cannot be read and returns that message, so a partly filled
// record never reaches the caller.
std::expected<ClientConfig, std::string> parseClientConfig(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  ClientConfig c;
  if (v->is_null()) return c;
  if (!v->is_object()) return std::unexpected(json::type_error(json::kind_of(*v), "main.ClientConfig"));
  constexpr std::string_view record = "ClientConfig";
  std::expected<void, std::string> r;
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

std::expected<void, std::string> saveClientConfig(const ClientConfig& config) {
  // configDir looks up the home directory on every call, so its result is kept and used for both
  // the directory and the file path.
  const std::string dir = configDir();
  // The directory must exist before the write, because the temporary file needs a place to go.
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
  write_out("Config saved to " + path + "\n");
  return {};
}

std::optional<std::string> checkToken(std::string_view token) {
  const bool control = std::any_of(token.begin(), token.end(), [](char c) {
    // Plain char may be signed. Without the cast the UTF-8 byte 0xC3 would be -61, fall below 0x20
    // and make a token with an accented letter look like one with control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) return std::string("invalid token: it contains control characters");
  return std::nullopt;
}

// loadClientConfig drops the reason for a failure, so the file is read a second time just to tell
// "not a regular file" apart. A missing file and broken JSON share the general message. cli::Fail
// must not return, since the code below it dereferences c.
ClientConfig requireConfig() {
  auto c = loadClientConfig();
  if (!c) {
    // A FIFO, a device or the like in the file's place is named as such.
    if (auto bytes = platform::read_file(configFilePath()); !bytes && bytes.error().ends_with(": not a regular file")) {
      cli::Fail("Failed to read config: " + bytes.error());
    }
    cli::Fail("No client config found. Run 'ferrovel' first to set up.");
  }
  // The file can be edited by hand, so the token is checked here as well as at the prompt.
  if (auto bad = checkToken(c->Token)) cli::Fail(*bad + "\nRun 'ferrovel reconfigure' to set it again");
  return std::move(*c);
}

std::string defaultClientName(std::string_view hostName) {
  constexpr std::string_view suffix = ".local";
  // "studio.local" becomes "studio", while "studio.LOCAL" stays as it is because the comparison is
  // exact.
  if (hostName.size() > 5 && hostName.ends_with(suffix)) hostName.remove_suffix(suffix.size());
  return std::string(hostName);
}

std::string maskToken(std::string_view token) {
  // The first and last four characters only hint at a long token; for eight
  // or fewer they would be the whole secret, so nothing is shown then.
  if (token.size() <= 8) return "...";
  // "abcdefghij" is shown as "abcd...ghij".
  return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
}

// Works on UTF-8 bytes and returns a view into the argument, so the result is valid only as long
// as the caller's text. Only the ends are trimmed; inner white space stays.
std::string_view trimSpace(std::string_view s) {
  // Length of the white-space character at the front / back, 0 when none.
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
    if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE3\x80\x80")) return 3;  // U+1680, U+3000
    if (t.size() >= 3 && c == 0xE2) {
      const auto c1 = static_cast<unsigned char>(t[1]);
      const auto c2 = static_cast<unsigned char>(t[2]);
      // These are U+2000 to U+200A, U+2028, U+2029 and U+202F.
      if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    }
    return 0;
  };
  auto space_at_back = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      const std::string_view tail = t.substr(t.size() - n);
      // The match must fill the whole tail. In "a b" the two-byte tail " b" starts with a space of
      // length 1, and accepting that would cut off the "b". For a no-break space at the end, one
      // byte does not match but both bytes together do.
      if (space_at_front(tail) == n) return n;
    }
    return 0;
  };
  while (const std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (const std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::expected<ClientConfig, std::string> promptConfigWith(const std::optional<ClientConfig>& current,
                                                          const PromptConsole& console, std::string_view hostName,
                                                          std::string_view defaultServer) {
  // The server is not asked for: the current address wins over the default.
  const std::string server =
      current && !current->ServerAddr.empty() ? current->ServerAddr : std::string(defaultServer);
  const std::string defaultName =
      current && !current->ClientName.empty() ? current->ClientName : defaultClientName(hostName);
  const std::string currentToken = current ? current->Token : std::string();

  if (!currentToken.empty()) {
    console.write("Token [" + maskToken(currentToken) + "]: ");
  } else {
    console.write("Token: ");
  }
  // The view from trimSpace points into the temporary line, which lives until the end of this
  // statement; the std::string copies it in time. Trimming also removes the line feed.
  std::string token(trimSpace(console.readLine()));
  // An empty answer keeps the stored token. End of input looks the same, because readLine then
  // returns an empty string.
  if (token.empty()) token = currentToken;
  if (token.empty()) return std::unexpected(std::string("Token is required"));
  // A token kept from the current record passes through this check too.
  if (auto bad = checkToken(token)) return std::unexpected(std::move(*bad));

  console.write("Client name [" + defaultName + "]: ");
  std::string name(trimSpace(console.readLine()));
  if (name.empty()) name = defaultName;

  ClientConfig out;
  out.ServerAddr = server;
  out.Token = token;
  out.ClientName = name;
  // Settings that are not prompted for are carried over; otherwise saving the result would erase
  // them from the file.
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

ClientConfig promptConfig(const std::optional<ClientConfig>& current) {
  const PromptConsole console{read_stdin_line, write_out};
  auto c = promptConfigWith(current, console, platform::host_name(), build_info::defaultServer);
  if (!c) cli::Fail(c.error());
  return std::move(*c);
}

}  // namespace ferrovel
