/*
 * Checks the configuration prompt without a terminal: the name and masking helpers against tables,
 * then whole conversations through a scripted console. Each conversation compares both the exact
 * prompt text and the resulting configuration or error, so a change in wording fails as surely as
 * a change in merging.
 */
#include "app/config_prompt.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using ferrovel::ClientConfig;

// Sets fields the prompt never asks about, so losing one while merging breaks the equality check.
// Version stays unset here.
ClientConfig full() {
  ClientConfig c;
  c.ServerAddr = "api.example.com:8443";
  c.Token = "tok<&>";
  c.ClientName = "laptop";
  c.CertDir = "C:\\certs";
  c.AcmeEmail = "a@example.com";
  c.AcmeUseStaging = true;
  c.AcmeCa = "https://ca.example/dir";
  c.DnsServer = "1.1.1.1";
  c.BehindProxy = true;
  return c;
}

TEST(ConfigPrompt, DefaultNameAndMask) {
  const std::pair<std::string, std::string> names[] = {
      {"build.local", "build"}, {"BUILD.LOCAL", "BUILD.LOCAL"}, {".local", ""},
      {"local", "local"},       {"x.local.lan", "x.local.lan"}, {"", ""},
      {"a.local", "a"},
  };
  // Only a trailing, lower-case ".local" is cut; ".local" alone leaves an empty name.
  for (const auto& [host, want] : names) EXPECT_EQ(app::defaultClientName(host), want) << host;

  const std::pair<std::string, std::string> tokens[] = {
      {"abcdefghijkl", "abcd...ijkl"}, {"abcdefghi", "abcd...fghi"}, {"abcdefgh", "..."},
      {"abcdefg", "..."},              {"abcd", "..."},             {"abc", "..."},
      {"a", "..."},
  };
  // Nine characters is the shortest token partly shown: "abcdefghi" hides just the e. At eight,
  // first four plus last four would reveal everything.
  for (const auto& [token, want] : tokens) EXPECT_EQ(app::maskToken(token), want) << token;
}

struct Script {
  std::deque<std::string> lines;
  std::string shown;
  // The callbacks hold this, so the Script must outlive the console and stay in place. An
  // exhausted queue yields "", which stands for end of input, unlike the "\n" of a bare Enter.
  app::PromptConsole console() {
    return {[this] {
              if (lines.empty()) return std::string();
              std::string l = lines.front();
              lines.pop_front();
              return l;
            },
            [this](std::string_view s) { shown += s; }};
  }
};

TEST(ConfigPrompt, Conversation) {
  struct Case {
    const char* name;
    std::optional<ClientConfig> current;
    std::deque<std::string> input;
    std::string shown;
    std::expected<ClientConfig, std::string> want;
  };
  ClientConfig stored = full();
  stored.Token = "abcdefghijkl";
  stored.Version = "v1";
  ClientConfig kept = stored;
  // The stored Version must not survive into the result, even when each answer keeps the current
  // value.
  kept.Version.clear();

  ClientConfig fresh;
  fresh.ServerAddr = "default.example";
  fresh.Token = "newtoken";
  fresh.ClientName = "build";

  ClientConfig renamed = kept;
  renamed.Token = "t2";
  // Outer blanks are trimmed from " desk top \n", the inner one stays.
  renamed.ClientName = "desk top";

  ClientConfig emptyish;  // stored record with no server or name
  emptyish.Token = "ab";
  ClientConfig filled;
  filled.ServerAddr = "default.example";
  filled.Token = "ab";
  filled.ClientName = "build";

  // Without a typed or stored token the conversation stops before asking for the client name, so
  // those cases expect only the first prompt.
  const Case cases[] = {
      {"first run", std::nullopt, {"  newtoken \n", "\n"}, "Token: Client name [build]: ", fresh},
      {"enter keeps everything", stored, {"\n", "\r\n"}, "Token [abcd...ijkl]: Client name [laptop]: ", kept},
      {"end of input keeps everything", stored, {}, "Token [abcd...ijkl]: Client name [laptop]: ", kept},
      {"answers replace", stored, {"t2\n", " desk top \n"}, "Token [abcd...ijkl]: Client name [laptop]: ", renamed},
      {"short token masked, defaults filled", emptyish, {"\n", ""}, "Token [...]: Client name [build]: ", filled},
      {"no token at all", std::nullopt, {"\n"}, "Token: ", std::unexpected(std::string("Token is required"))},
      {"blank token, none stored", ClientConfig{}, {"   \n"}, "Token: ",
       std::unexpected(std::string("Token is required"))},
  };
  for (const auto& c : cases) {
    Script script{c.input, {}};
    // The fallbacks fill gaps only: "build.local" becomes build when no name is stored, while a
    // stored server address wins over default.example.
    auto got = app::promptConfigWith(c.current, script.console(), "build.local", "default.example");
    EXPECT_EQ(script.shown, c.shown) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
