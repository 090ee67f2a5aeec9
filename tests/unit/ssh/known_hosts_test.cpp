/*
 * Checks how stored public keys are read and found again. Known-hosts text becomes a map from host
 * name to key, which is then searched with the address being dialled; the key found also decides
 * which host-key algorithms to offer. Expected values go through the key() helper, so tests
 * compare parsed keys and not base64 text. A separate reader takes the first key from
 * authorized-keys text.
 */
#include "ferrovel/ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/support/test_keys.hpp"

using namespace ferrovel::ssh;
using testsupport::kEd1;
using testsupport::kEd2;
using testsupport::key;
using testsupport::kRsa;

// Skipping and stopping differ: blank, comment, single-word and marker lines are passed over,
// while a malformed line ends the parse and keeps the entries before it. In the two-word-comment
// case one and two stay, and the well-formed four after the bad line is lost.
TEST(KnownHosts, FileRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // host → key
  };
  const std::vector<Case> cases = {
      {"plain entries, later wins", "a.example ssh-ed25519 " + kEd1 + "\nb.example,c.example ssh-ed25519 " + kEd2 +
                                        " comment\na.example ssh-ed25519 " + kEd2 + "\n",
       {{"a.example", kEd2}, {"b.example", kEd2}, {"c.example", kEd2}}},
      {"blank, comment and single-word lines skipped; CR ignored",
       "\n# a comment\nloneword\n  [h.example]:2222 ssh-ed25519 " + kEd1 + "\r trailing\n",
       {{"[h.example]:2222", kEd1}}},
      {"marker contributes nothing", "@revoked r.example ssh-ed25519 " + kEd1 + "\n@cert-authority *.example ssh-ed25519 " +
                                         kEd1 + "\nok.example ssh-ed25519 " + kEd2 + "\n",
       {{"ok.example", kEd2}}},
      {"stops at the first malformed line (two-word comment)",
       "one ssh-ed25519 " + kEd1 + "\ntwo ssh-ed25519 " + kEd2 + "\nthree ssh-ed25519 " + kEd1 +
           " two words\nfour ssh-ed25519 " + kEd1 + "\n",
       {{"one", kEd1}, {"two", kEd2}}},
      {"stops at a bad key", "one ssh-ed25519 " + kEd1 + "\ntwo ssh-ed25519 AAAA!!\nthree ssh-ed25519 " + kEd1 + "\n",
       {{"one", kEd1}}},
      {"hashed names stored literally", "|1|abc=|def= ssh-ed25519 " + kEd1 + "\n", {{"|1|abc=|def=", kEd1}}},
      {"type field ignored, algorithm from the key", "x.example ssh-rsa " + kEd1 + "\n", {{"x.example", kEd1}}},
  };
  for (const auto& c : cases) {
    auto m = knownHostKeysFromText(c.text);
    // The size check catches surplus entries, which the loop over the wanted hosts would not
    // notice.
    ASSERT_EQ(m.size(), c.want.size()) << c.name;
    for (const auto& [host, b64] : c.want) {
      // Must come before m[host], which would insert an empty key for a missing host.
      ASSERT_TRUE(m.contains(host)) << c.name << ": " << host;
      EXPECT_EQ(m[host], key(b64)) << c.name << ": " << host;
    }
  }
}

TEST(KnownHosts, KeyTypeComesFromTheBlob) {
  EXPECT_EQ(key(kEd1).type, "ssh-ed25519");
  EXPECT_EQ(key(kRsa).type, "ssh-rsa");
  // One RSA key can sign with three algorithms, so its blob type alone is not the whole list.
  EXPECT_EQ(hostKeyAlgorithmsFor(key(kRsa)), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(hostKeyAlgorithmsFor(key(kEd1)), (std::vector<std::string>{"ssh-ed25519"}));
  // Decodes to three bytes, too few for the four-byte length that starts a key blob.
  EXPECT_FALSE(parsePublicKeyBase64("AAAA").has_value());
  // Dropping one group of four characters keeps the base64 valid but cuts the blob short.
  EXPECT_FALSE(parsePublicKeyBase64(kEd1.substr(0, kEd1.size() - 4)).has_value());
}

// An address may match as written, in its normal form, or by host alone. For bare.example:2222
// neither the text nor [bare.example]:2222 is in the map, so the bare.example entry applies;
// port.example:22 finds nothing, since that host is stored for port 2222 only.
TEST(KnownHosts, PinnedHostKeyLookupOrder) {
  const HostKeyMap m = {{"bare.example", key(kEd1)},
                        {"[port.example]:2222", key(kEd2)},
                        {"exact.example:2200", key(kRsa)},
                        {"v6::1", key(kEd1)}};
  struct Case {
    const char* addr;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"bare.example:22", kEd1},         // normal form of port 22 is the bare host
      {"bare.example", kEd1},            // exact
      {"port.example:2222", kEd2},       // normal form with brackets
      {"[port.example]:2222", kEd2},     // exact
      {"bare.example:2222", kEd1},       // host alone
      {"exact.example:2200", kRsa},      // exact
      {"port.example:22", std::nullopt},
      {"other.example:22", std::nullopt},
      {"nohostport", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pinnedHostKey(m, c.addr);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.addr;
    } else {
      ASSERT_TRUE(got.has_value()) << c.addr;
      EXPECT_EQ(*got, key(*c.want)) << c.addr;
    }
  }
}

// Unlike the known-hosts reader, this one goes on past a line it cannot parse, and spaces inside a
// quoted option do not split it. Running out of lines is an error.
TEST(AuthorizedKey, FirstKeyWithOrWithoutOptions) {
  EXPECT_EQ(parseAuthorizedKey("ssh-ed25519 " + kEd1 + " host@example\n"), key(kEd1));
  EXPECT_EQ(parseAuthorizedKey("# c\n\nrestrict,command=\"echo a b\" ssh-ed25519 " + kEd2 + "\n"), key(kEd2));
  EXPECT_EQ(parseAuthorizedKey("garbage\nssh-ed25519 " + kEd1), key(kEd1));
  EXPECT_EQ(parseAuthorizedKey("nothing here at all").error(), "ssh: no key found");
}
