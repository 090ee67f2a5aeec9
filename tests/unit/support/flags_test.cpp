// The command-line flag parser against Go's flag package behaviour.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/flags.hpp"

namespace {

using support::FlagError;
using support::FlagSet;

// The flags of the connect command plus an integer and a one-letter switch.
struct Flags {
  std::string server, token, client_name, cert_dir, acme_email, acme_ca, dns_server;
  bool staging = false, behind_proxy = false, verbose = false;
  long long count = 0;
  // The name shows up in the first line of the usage text.
  FlagSet set{"ferrovel"};

  // The set keeps the addresses of these fields and parse() writes through them, so a copied Flags
  // would go on writing into the original. Each test therefore builds its own object in place.
  Flags() {
    set.String("server", &server, "", "ferrovel server");
    set.String("token", &token, "", "Access token");
    set.String("client-name", &client_name, "", "Client name");
    set.String("cert-dir", &cert_dir, "", "TLS cert directory");
    set.String("acme-email", &acme_email, "", "Email for ACME (ie Let's Encrypt)");
    set.Bool("acme-use-staging", &staging, false, "Use ACME (ie Let's Encrypt) staging servers");
    set.String("acme-certificate-authority", &acme_ca, "", "URI for ACME Certificate Authority");
    set.String("dns-server", &dns_server, "", "Custom DNS server");
    set.Bool("behind-proxy", &behind_proxy, false, "Whether we're running behind another reverse proxy");
  }
};

// A value is split off at the first '=', so --server=a=b yields a=b; without '=' a string flag
// takes the next argument even if it looks like a flag, which makes -server the token in one row.
// Parsing stops at the first argument that is not a flag. A lone \"-\" stays in the rest, while
// \"--\" is dropped.
TEST(FlagSet, ParsesValuesAndStopsWhereGoStops) {
  const struct {
    std::vector<std::string> argv;
    std::string server, token;
    bool staging;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", false, {}},
      {{"-server", "a.example", "-token=t0k"}, "a.example", "t0k", false, {}},
      {{"--server=a=b", "--token", "x"}, "a=b", "x", false, {}},
      {{"-token", "-server"}, "", "-server", false, {}},
      {{"-token="}, "", "", false, {}},
      {{"-acme-use-staging"}, "", "", true, {}},
      {{"--acme-use-staging=T"}, "", "", true, {}},
      {{"-acme-use-staging=1", "-acme-use-staging=False"}, "", "", false, {}},
      // A switch never consumes the next argument.
      {{"-acme-use-staging", "false", "-token", "t"}, "", "", true, {"false", "-token", "t"}},
      {{"word", "-token", "t"}, "", "", false, {"word", "-token", "t"}},
      {{"-token", "t", "--", "-server", "s"}, "", "t", false, {"-server", "s"}},
      {{"-", "-token", "t"}, "", "", false, {"-", "-token", "t"}},
      {{"-server", "s", "connect"}, "s", "", false, {"connect"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no value from an earlier command line carries over.
    Flags f;
    const auto result = f.set.parse(c.argv);
    ASSERT_TRUE(result.has_value()) << c.argv.size() << " args: " << result.error().message;
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.token, c.token);
    EXPECT_EQ(f.staging, c.staging);
    EXPECT_EQ(f.set.args(), c.rest);
  }
}

// The accepted spellings are a fixed list, not a case-insensitive match; the error test below
// shows that yes is refused.
TEST(FlagSet, AllTruthValueSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    Flags f;
    f.staging = false;
    ASSERT_TRUE(f.set.parse({std::string("-acme-use-staging=") + yes}).has_value()) << yes;
    EXPECT_TRUE(f.staging) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    Flags f;
    // The plain switch first turns the value on. Without it a spelling that was accepted but
    // ignored would pass, since the default is already false.
    ASSERT_TRUE(f.set.parse({"-acme-use-staging", std::string("-acme-use-staging=") + no}).has_value()) << no;
    EXPECT_FALSE(f.staging) << no;
  }
}

// Parsing ends at the first problem, so -h ahead of -nope is a help request. An unknown flag is
// named with one dash however it was typed (--nope=1 gives -nope), while bad syntax quotes the
// argument as given. A help request is an error result too, told apart by its kind.
TEST(FlagSet, ErrorsCarryGoMessages) {
  const struct {
    std::vector<std::string> argv;
    std::optional<std::string> message;  // nullopt: a help request
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "-token", "t"}, "flag provided but not defined: -nope"},
      {{"-token", "t", "-x"}, "flag provided but not defined: -x"},
      {{"-acme-use-staging=yes"}, "invalid boolean value \"yes\" for -acme-use-staging: parse error"},
      {{"-behind-proxy="}, "invalid boolean value \"\" for -behind-proxy: parse error"},
      {{"-behind-proxy=tr\"ue"}, "invalid boolean value \"tr\\\"ue\" for -behind-proxy: parse error"},
      {{"-server", "s", "-token"}, "flag needs an argument: -token"},
      {{"---token"}, "bad flag syntax: ---token"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-h"}, std::nullopt},
      {{"-help"}, std::nullopt},
      {{"--h"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"-help=1"}, std::nullopt},
      {{"-server", "s", "-h", "-nope"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Flags f;
    const auto result = f.set.parse(c.argv);
    ASSERT_FALSE(result.has_value()) << c.argv.front();
    if (c.message) {
      EXPECT_EQ(result.error().kind, FlagError::Kind::invalid) << *c.message;
      EXPECT_EQ(result.error().message, *c.message);
    } else {
      EXPECT_EQ(result.error().kind, FlagError::Kind::help) << c.argv.front();
    }
  }
}

// Defining h takes away its built-in meaning but leaves that of -help, which still ends in a help
// request.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool help = false;
  FlagSet set("x");
  set.Bool("h", &help, false, "show help");
  ASSERT_TRUE(set.parse({"-h"}).has_value());
  EXPECT_TRUE(help);
  const auto result = set.parse({"-help"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FlagError::Kind::help);
}

// The prefix picks the base: 010 is octal 8, 0x1F is 16 + 15 = 31, 0o17 is 8 + 7 = 15. That is why
// 08 fails, 8 being no octal digit. An underscore may stand between digits or after a base prefix,
// but not first, last or doubled. Values outside the 64-bit range get their own message.
TEST(FlagSet, IntegersFollowGoSyntax) {
  const struct {
    std::string value;
    std::optional<long long> expected;
    std::string error;
  } cases[] = {
      {"42", 42, ""},
      {"-7", -7, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"010", 8, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"-9223372036854775808", std::numeric_limits<long long>::min(), ""},
      {"9223372036854775807", std::numeric_limits<long long>::max(), ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"abc", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    // Int() must replace this 99 with the default 3, so the check in the failure branch shows both
    // that the default was stored and that a refused value did not overwrite it.
    long long n = 99;
    FlagSet set("x");
    set.Int("n", &n, 3, "count");
    // Joined with '=' so that an empty value reaches the parser as a value; as separate arguments
    // \"-n\" alone would be a missing argument instead.
    const auto result = set.parse({"-n=" + c.value});
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.value << ": " << result.error().message;
      EXPECT_EQ(n, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(result.error().message, "invalid value \"" + c.value + "\" for flag -n: " + c.error);
      EXPECT_EQ(n, 3) << c.value;
    }
  }
}

// Defaults are written when a flag is defined, before any parse, so they replace whatever the
// variable held.
TEST(FlagSet, DefaultsAreAppliedAndWasSetTracksTheCommandLine) {
  std::string s = "garbage";
  bool b = false;
  long long n = 0;
  FlagSet set("x");
  set.String("s", &s, "dflt", "");
  set.Bool("b", &b, true, "");
  set.Int("n", &n, 9, "");
  EXPECT_EQ(s, "dflt");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 9);
  // An empty value given explicitly counts as set, which is how a caller can tell it from a flag
  // that was left out.
  ASSERT_TRUE(set.parse({"-s="}).has_value());
  EXPECT_EQ(s, "");
  EXPECT_TRUE(set.was_set("s"));
  EXPECT_FALSE(set.was_set("b"));
  // Asking about a name that was never defined gives false, not an error.
  EXPECT_FALSE(set.was_set("undefined"));
}

// The order comes from the names, not from the order of definition, where server is first. A
// string flag shows its type after the name, a switch shows none, and empty or false defaults are
// left out.
TEST(FlagSet, UsageListsConnectFlagsAlphabetically) {
  Flags f;
  EXPECT_EQ(f.set.usage(),
            "Usage of ferrovel:\n"
            "  -acme-certificate-authority string\n"
            "    \tURI for ACME Certificate Authority\n"
            "  -acme-email string\n"
            "    \tEmail for ACME (ie Let's Encrypt)\n"
            "  -acme-use-staging\n"
            "    \tUse ACME (ie Let's Encrypt) staging servers\n"
            "  -behind-proxy\n"
            "    \tWhether we're running behind another reverse proxy\n"
            "  -cert-dir string\n"
            "    \tTLS cert directory\n"
            "  -client-name string\n"
            "    \tClient name\n"
            "  -dns-server string\n"
            "    \tCustom DNS server\n"
            "  -server string\n"
            "    \tferrovel server\n"
            "  -token string\n"
            "    \tAccess token\n");
}

// A back-quoted word in the help text becomes the value's name, so `file` turns the heading into
// \"-c file\" and loses its quotes. Further lines of help are indented like the first. Non-zero
// defaults are appended, strings quoted and escaped, while a zero default is left out. The
// one-letter switch v keeps its help on the same line.
TEST(FlagSet, DefaultsLayoutMatchesGoPrintDefaults) {
  std::string o, c, d;
  bool v = false, on = false;
  long long n = 0, zero = 0;
  FlagSet set("tuntls");
  set.Bool("v", &v, false, "verbose");
  set.String("o", &o, "", "output");
  set.Bool("on", &on, true, "enabled");
  set.Int("n", &n, 5, "count");
  set.Int("zero", &zero, 0, "zero default");
  set.String("c", &c, "a \"b\"", "path to `file`\nsecond line");
  set.String("d", &d, "", "");
  EXPECT_EQ(set.defaults(),
            "  -c file\n"
            "    \tpath to file\n"
            "    \tsecond line (default \"a \\\"b\\\"\")\n"
            "  -d string\n"
            "    \t\n"
            "  -n int\n"
            "    \tcount (default 5)\n"
            "  -o string\n"
            "    \toutput\n"
            "  -on\n"
            "    \tenabled (default true)\n"
            "  -v\tverbose\n"
            "  -zero int\n"
            "    \tzero default\n");
}

// A failed parse leaves the set usable: the same object parses again and yields its usage.
TEST(FlagSet, ReportPutsTheMessageBeforeTheUsage) {
  Flags f;
  const auto bad = f.set.parse({"-nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(f.set.report(bad.error()), "flag provided but not defined: -nope\n" + f.set.usage());
  const auto help = f.set.parse({"-h"});
  ASSERT_FALSE(help.has_value());
  // A help request adds no message line, so the report is the usage text alone.
  EXPECT_EQ(f.set.report(help.error()), f.set.usage());
}

}  // namespace
