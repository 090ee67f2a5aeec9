// What the certificate manager reads from the authority and from its
// storage: the readers keep only well-typed members, and no value, however
// far off, wraps the clock.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "ferrovel/tls/acme/documents.hpp"
#include "ferrovel/tls/acme/keys.hpp"
#include "support/json.hpp"

namespace {

using namespace ferrovel::tls::acme;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

support::json::Value doc(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : support::json::Value();
}

// A seed of the storage fuzz target: chain, key and account file, cut at NUL.
std::vector<std::string> seed(const std::string& name) {
  std::ifstream in(std::string(FERROVEL_SOURCE_DIR) + "/tests/fuzz/corpus/certstore/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> parts;
  std::string part;
  while (std::getline(ss, part, '\0')) parts.push_back(part);
  return parts;
}

TEST(AcmeDocuments, DirectoryNeedsItsThreeUrls) {
  auto d = parseDirectory(doc(R"({"newNonce":"n","newAccount":"a","newOrder":"o","renewalInfo":"r",
                                   "meta":{"termsOfService":"t"}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->newOrder, "o");
  EXPECT_EQ(d->renewalInfo, "r");
  EXPECT_EQ(d->termsOfService, "t");
  for (const char* bad : {R"({"newNonce":"n","newAccount":"a"})", R"({"newNonce":"n","newAccount":"a","newOrder":5})",
                          R"(["newNonce"])", "null", R"({"newNonce":"n","newAccount":"a","newOrder":"o","meta":3})"}) {
    auto r = parseDirectory(doc(bad));
    if (std::string_view(bad).find("meta") != std::string_view::npos) {
      EXPECT_TRUE(r) << bad;  // a strange meta costs only the terms
      continue;
    }
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(AcmeDocuments, OrderAndAuthorizationKeepWellTypedMembers) {
  const Order o = parseOrder(doc(R"({"status":"pending","finalize":"f","authorizations":["a1",7,null,"a2"]})"));
  EXPECT_EQ(o.status, "pending");
  EXPECT_EQ(o.finalize, "f");
  EXPECT_EQ(o.authorizations, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(parseOrder(doc(R"({"authorizations":"a1","status":1})")).authorizations.empty());

  const Authorization a = parseAuthorization(doc(R"({"status":"invalid","challenges":[
      {"type":"http-01","url":"h","token":"x"},
      {"type":"tls-alpn-01","url":"u","token":"t","error":{"type":"urn:x:connection","detail":"refused"}}]})"));
  EXPECT_EQ(a.status, "invalid");
  EXPECT_EQ(a.challengeUrl, "u");
  EXPECT_EQ(a.token, "t");
  EXPECT_EQ(a.challengeError, "urn:x:connection: refused");
  const Authorization none = parseAuthorization(doc(R"({"status":"pending","challenges":{"type":"tls-alpn-01"}})"));
  EXPECT_TRUE(none.challengeUrl.empty());
  EXPECT_TRUE(none.token.empty());
}

TEST(AcmeDocuments, ProblemTexts) {
  EXPECT_EQ(problemText(429, doc(R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})")),
            "acme: urn:ietf:params:acme:error:rateLimited: slow down (HTTP 429)");
  EXPECT_EQ(problemText(503, doc("\"down\"")), "acme: unexpected reply (HTTP 503)");
  EXPECT_EQ(problemText(500, support::json::Value()), "acme: unexpected reply (HTTP 500)");

  // The type is told from the text, not from a detail that mentions it.
  const std::string unknown = problemText(
      400, doc(R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"Account x not found."})"));
  EXPECT_TRUE(isProblemOfType(unknown, kAccountDoesNotExist));
  EXPECT_FALSE(isProblemOfType(unknown, "urn:ietf:params:acme:error:account"));
  EXPECT_FALSE(isProblemOfType(
      problemText(400, doc(R"({"type":"urn:x","detail":"urn:ietf:params:acme:error:accountDoesNotExist: no"})")),
      kAccountDoesNotExist));
  EXPECT_FALSE(isProblemOfType("curl: (7) Failed to connect", kAccountDoesNotExist));
}

TEST(AcmeDocuments, RenewalWindowAndRetryAfterStayOnTheClock) {
  const auto start = renewalWindowStart(doc(R"({"suggestedWindow":{"start":"2026-03-01T12:00:00Z"}})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, Clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h));
  // Beyond what the clock's nanoseconds hold (after 2262): the far end, not
  // a wrapped time in the past that would renew at once.
  const auto far = renewalWindowStart(doc(R"({"suggestedWindow":{"start":"9999-12-31T23:59:59Z"}})"));
  ASSERT_TRUE(far);
  EXPECT_GT(*far, Clock::now() + 24h * 365 * 200);
  for (const char* bad : {R"({"suggestedWindow":{"start":"2026-13-01T00:00:00Z"}})",
                          R"({"suggestedWindow":{"start":"soon"}})", R"({"suggestedWindow":[]})", "[]"})
    EXPECT_FALSE(renewalWindowStart(doc(bad))) << bad;

  struct Case {
    std::string_view header;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{"", 1s}, {"3", 3s}, {"0", 1s}, {"99999999", 60s}, {"999999999", 1s},
                                         {"-5", 1s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 1s}, {"2 ", 1s}})
    EXPECT_EQ(retryAfterDelay(c.header, 1s, 60s), c.want) << c.header;
}

TEST(AcmeDocuments, StoredCertificateAndAccount) {
  const auto now = Clock::now();
  const auto valid = seed("valid_with_account");
  ASSERT_EQ(valid.size(), 3u);
  auto ck = storedCertificate(valid[0], valid[1], "t1.example.test", now);
  ASSERT_TRUE(ck);
  ASSERT_NE(*ck, nullptr);
  // Another name, or the time after it expired: nothing to reuse, no error.
  auto other = storedCertificate(valid[0], valid[1], "t2.example.test", now);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, nullptr);
  auto expired = storedCertificate(valid[0], valid[1], "t1.example.test", (*ck)->notAfter());
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, nullptr);
  // A key of another certificate is an error the manager logs.
  const auto mismatched = seed("mismatched_key");
  EXPECT_FALSE(storedCertificate(mismatched[0], mismatched[1], "t1.example.test", now));

  // Valid until 9999-12-30: read as far in the future, never as expired.
  const auto never = seed("never_expires");
  auto forever = storedCertificate(never[0], never[1], "t1.example.test", now);
  ASSERT_TRUE(forever) << forever.error();
  ASSERT_NE(*forever, nullptr);
  EXPECT_GT((*forever)->notAfter(), now + 24h * 365 * 200);

  auto account = parseStoredAccount(valid[2], "ops@example.test");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->url, "https://ca.example.test/acme/acct/1");
  EXPECT_NE(account->key, nullptr);
  // Made for another address, or with members of the wrong type: a new
  // account is made instead.
  EXPECT_FALSE(parseStoredAccount(valid[2], "other@example.test"));
  EXPECT_FALSE(parseStoredAccount(never[2], ""));
  EXPECT_FALSE(parseStoredAccount("{", "ops@example.test"));
}

}  // namespace
