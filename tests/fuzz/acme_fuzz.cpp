// Fuzz target: what the certificate manager reads from an ACME authority
// (the directory, problem documents, Retry-After, renewal information) and
// from its storage (the account record with its key). The input is cut at
// the first NUL into a JSON body and a Retry-After value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ferrovel/tls/acme/client.hpp"
#include "ferrovel/tls/acme/keys.hpp"
#include "fuzz_check.hpp"

namespace acme = ferrovel::tls::acme;
namespace json = support::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto p = fuzz::pieces(input, 2);
  p.resize(2);

  acme::Reply reply;
  reply.status = size > 0 ? 100 + data[0] % 500 : 400;
  if (auto body = json::parse(p[0])) reply.body = std::move(*body);

  const std::string text = acme::problemText(reply);
  fuzz::check(text.starts_with("acme: ") && text.ends_with(")"), "a problem text has its frame");

  if (auto d = acme::decodeDirectory(reply.body, "https://ca.test/dir")) {
    fuzz::check(!d->newNonce.empty() && !d->newAccount.empty() && !d->newOrder.empty(), "a directory has its URLs");
  }

  const acme::ProtocolTimes times{std::chrono::seconds(1), std::chrono::minutes(5), std::chrono::minutes(1)};
  const auto wait = acme::retryAfterValue(p[1], times);
  fuzz::check(wait > std::chrono::nanoseconds::zero() && wait <= times.retryAfterCap, "a wait is within its bounds");

  (void)acme::renewalWindowStart(reply.body);

  // The stored account record.
  if (reply.body.is_object()) {
    std::string keyPem, kid, email;
    (void)json::read(reply.body, "key", keyPem);
    (void)json::read(reply.body, "url", kid);
    (void)json::read(reply.body, "email", email);
    (void)acme::parsePrivateKeyPem(keyPem);
  }
  return 0;
}
