// Tunnel access control: token and Basic checks, the decision table, the
// challenges and the pause.

#include "ferrovel/http/proxy/access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"

namespace {

using Tunnel = ferrovel::http::proxy::ProxyTunnel;
using ferrovel::http::Header;
using namespace ferrovel::http::proxy;

// Made with cost 4 from "s3cret-token" and "hunter2".
constexpr const char* kTokenHash = "$2b$04$TM.tXwarjc9b51PE1X/SJeh2uEshdVdJKIpxjIaNiXnnN3lsi3aM6";
// Cost 4 is the lowest bcrypt accepts, which keeps the many comparisons in these tables quick.
constexpr const char* kPasswordHash = "$2b$04$fpXx1wj6AAhEAQSpJoY8R.A97IFAAi.AnqEl5vJZH86DZ3X6BNyvi";

// Swaps the four characters of "$2b$" for another prefix and leaves cost, salt and digest alone.
// The new prefix needs four characters as well: verifyAuthToken treats a value as a hash only at
// exactly 60 characters.
std::string withPrefix(std::string hash, std::string_view prefix) { return std::string(prefix) + hash.substr(4); }

// A stored value counts as a bcrypt hash only with a known prefix and the full length; anything
// else is compared as plain text. An empty side never matches, not even another empty one, so an
// unset token cannot be met by a missing one.
TEST(VerifyAuthToken, Table) {
  struct Case {
    std::string stored, presented;
    bool want;
  };
  // 4 + 56 gives the 60 characters of a real hash, so only the unknown prefix can send this value
  // to the plain comparison, where it equals itself.
  const std::string plain60 = "$2x$" + std::string(56, 'a');
  const Case cases[] = {
      {"", "", false},
      {"", "x", false},
      {"tok", "", false},
      {"0123456789", "0123456789", true},
      {"0123456789", "012345678", false},
      {"0123456789", "01234567890", false},
      {"0123456789", "0123456788", false},
      {kTokenHash, "s3cret-token", true},
      {kTokenHash, "s3cret-tokeN", false},
      {withPrefix(kTokenHash, "$2a$"), "s3cret-token", true},
      {withPrefix(kTokenHash, "$2y$"), "s3cret-token", true},
      // The hash itself presented as the token does not match a bcrypt hash.
      {kTokenHash, kTokenHash, false},
      // Other prefixes and other lengths are plain tokens.
      {plain60, plain60, true},
      {std::string(kTokenHash) + "x", std::string(kTokenHash) + "x", true},
      {std::string(kTokenHash).substr(0, 59), std::string(kTokenHash).substr(0, 59), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyAuthToken(c.stored, c.presented), c.want) << c.stored << " / " << c.presented;
  }
}

// Unlike verifyAuthToken, this check has no plain-text fallback, so "hunter2" stored as it stands
// does not match itself. The NUL case passes its length of 9 explicitly, as 7 letters, the NUL and
// "x"; a bare literal would lose the tail. The last case is 87 bytes long, past the limit of 72.
TEST(BcryptMatches, RefusesWhatIsNotBcrypt) {
  EXPECT_TRUE(bcryptMatches(kPasswordHash, "hunter2"));
  EXPECT_FALSE(bcryptMatches(kPasswordHash, "hunter3"));
  EXPECT_FALSE(bcryptMatches("", "hunter2"));
  EXPECT_FALSE(bcryptMatches("hunter2", "hunter2"));
  // Another crypt method's hash of the same password.
  EXPECT_FALSE(bcryptMatches(
      "$6$cdOgmb4kA/Trcnyy$3CIZlt7.J3ozLo38rN4C9HPzHnX0d1LIMaz23wYBMdl6MPVhyst6HVvcDbfo4RW6Mq.h5l/cLIHdtUR/85U9u/",
      "hunter2"));
  // A NUL would cut the password short in a C string.
  EXPECT_FALSE(bcryptMatches(kPasswordHash, std::string("hunter2\0x", 9)));
  // Past bcrypt's 72 bytes nothing matches (no silent truncation).
  EXPECT_FALSE(bcryptMatches(kPasswordHash, "hunter2" + std::string(80, 'x')));
}

// Published bcrypt vectors: each prefix with its own handling of bytes above
// 0x7f ("$2a$" with the safety measure against the old sign-extension bug).
// The wine suite checks that the Windows executable agrees with these.
TEST(BcryptMatches, KnownHashesOfEachPrefix) {
  // All three bytes lie above 0x7f, the range in which the prefixes may differ.
  const std::string high = "\xff\xff\xa3";
  struct Case {
    const char* hash;
    std::string password;
  };
  // The ASCII password gives the same digest under all three prefixes. For the high bytes "$2b$"
  // and "$2y$" agree, while "$2a$" has a digest of its own.
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", high},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", high},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", high},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(bcryptMatches(c.hash, c.password)) << c.hash;
    // Passing through verifyAuthToken too shows that it recognises each prefix as a hash: a plain
    // comparison of hash and password would fail.
    EXPECT_TRUE(verifyAuthToken(c.hash, c.password)) << c.hash;
    EXPECT_FALSE(bcryptMatches(c.hash, c.password + "x")) << c.hash;
  }
  // The same salt and password under "$2a$" and "$2b$" differ for such bytes.
  EXPECT_FALSE(bcryptMatches("$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", high));
}

Header auth(std::string value) {
  Header h;
  h.set("Authorization", std::move(value));
  return h;
}

// Joins user and password with a colon before encoding, so "ann" and "hunter2" travel as the
// base64 of "ann:hunter2". A user name with a colon would be split in the wrong place on the way
// back.
std::string basic(std::string_view user, std::string_view pass) {
  return "Basic " + support::base64_encode(std::string(user) + ":" + std::string(pass));
}

TEST(PresentedToken, Table) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  // No value means that the header is not set at all. The scheme must be spelled exactly "Bearer"
  // and be followed by a blank; blanks around the token are dropped. Whatever does not fit yields
  // an empty token, which verifyAuthToken never accepts.
  const Case cases[] = {
      {std::nullopt, ""},
      {"Bearer abc", "abc"},
      {"  Bearer abc  ", "abc"},
      {"Bearer    abc", "abc"},
      {"bearer abc", ""},
      {"BEARER abc", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearerabc", ""},
      {"Basic abc", ""},
  };
  for (const auto& c : cases) {
    Header h;
    if (c.header) h.set("Authorization", *c.header);
    EXPECT_EQ(presentedToken(h), c.want) << c.header.value_or("<none>");
  }
}

// The scheme name ignores case here, unlike in presentedToken. Only the first colon separates, so
// a password may contain more of them; with no colon at all there is no result, rather than a user
// with an empty password.
TEST(BasicAuth, ParsesTheStandardForm) {
  EXPECT_EQ(basicAuth(auth(basic("ann", "pw:with:colons"))), (std::pair<std::string, std::string>{"ann", "pw:with:colons"}));
  EXPECT_EQ(basicAuth(auth("basic " + support::base64_encode("a:b"))), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(basicAuth(auth("Basic " + support::base64_encode("nocolon"))), std::nullopt);
  EXPECT_EQ(basicAuth(auth("Basic !!!")), std::nullopt);
  EXPECT_EQ(basicAuth(auth("Bearer x")), std::nullopt);
  EXPECT_EQ(basicAuth(Header{}), std::nullopt);
}

TEST(CheckAccess, DecisionTable) {
  Tunnel none;
  Tunnel tokenOnly;
  tokenOnly.AuthToken = "plain-token";
  Tunnel basicOnly;
  basicOnly.AuthUsername = "ann";
  basicOnly.AuthPassword = kPasswordHash;
  Tunnel both = basicOnly;
  both.AuthToken = kTokenHash;
  // A user name without a stored hash still counts as protection. The tunnel stays closed, and
  // even an empty password is answered as wrong credentials.
  Tunnel userNoHash;
  userNoHash.AuthUsername = "ann";

  const auto pass = std::optional<Denial>{};
  // The two Basic denials differ only in the pause: a visitor who sent no Basic credentials is
  // asked at once, while wrong ones carry kWrongCredentialsPause. Only the Bearer denial has a
  // body text.
  const Denial bearer{401, "Bearer", "Invalid tunnel token", std::chrono::milliseconds(0)};
  const Denial basicAsk{401, "Basic", "", std::chrono::milliseconds(0)};
  const Denial basicWrong{401, "Basic", "", kWrongCredentialsPause};
  struct Case {
    const char* name;
    // Held by reference, so the tunnels above must outlive the table.
    const Tunnel& tunnel;
    std::optional<std::string> header;
    std::optional<Denial> want;
  };
  // With both kinds configured, a header spelled "Bearer" is settled by the token alone, with no
  // second try as Basic. Lower-case "bearer" is not seen as a token, so it reaches the Basic check
  // and gets that challenge.
  const Case cases[] = {
      {"open tunnel, no header", none, std::nullopt, pass},
      {"open tunnel, any header", none, "Bearer whatever", pass},
      {"token: none sent", tokenOnly, std::nullopt, bearer},
      {"token: right", tokenOnly, "Bearer plain-token", pass},
      {"token: wrong", tokenOnly, "Bearer plain-tokeN", bearer},
      {"token: lower-case scheme", tokenOnly, "bearer plain-token", bearer},
      {"token: Basic sent", tokenOnly, basic("ann", "hunter2"), bearer},
      {"both: right token", both, "Bearer s3cret-token", pass},
      {"both: wrong token, no Basic fallback", both, "Bearer nope", bearer},
      {"both: right Basic", both, basic("ann", "hunter2"), pass},
      {"both: lower-case bearer falls to Basic", both, "bearer s3cret-token", basicAsk},
      {"both: nothing sent", both, std::nullopt, basicAsk},
      {"basic: right", basicOnly, basic("ann", "hunter2"), pass},
      {"basic: wrong password", basicOnly, basic("ann", "hunter3"), basicWrong},
      {"basic: wrong user", basicOnly, basic("bob", "hunter2"), basicWrong},
      {"basic: user prefix", basicOnly, basic("an", "hunter2"), basicWrong},
      {"basic: nothing sent", basicOnly, std::nullopt, basicAsk},
      {"basic: bearer sent", basicOnly, "Bearer s3cret-token", basicAsk},
      {"basic: no hash stored", userNoHash, basic("ann", ""), basicWrong},
  };
  for (const auto& c : cases) {
    Header h;
    if (c.header) h.set("Authorization", *c.header);
    auto got = checkAccess(c.tunnel, h);
    // Comparing presence first makes the reads through got and c.want below valid; rows that
    // expect a pass end at the continue.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->status, c.want->status) << c.name;
    EXPECT_EQ(got->challenge, c.want->challenge) << c.name;
    EXPECT_EQ(got->body, c.want->body) << c.name;
    EXPECT_EQ(got->pause, c.want->pause) << c.name;
  }
  EXPECT_FALSE(hasCredentials(none));
  EXPECT_TRUE(hasCredentials(tokenOnly));
  EXPECT_TRUE(hasCredentials(basicOnly));
  EXPECT_TRUE(hasCredentials(userNoHash));
}

}  // namespace
