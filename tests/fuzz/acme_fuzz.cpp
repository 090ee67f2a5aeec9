// Fuzz target: the certificate authority's replies as the ACME client reads
// them (directory, order, authorization, problem documents, renewal
// information) and the Retry-After header. The input is cut at the first NUL
// into a JSON body and a Retry-After value.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ferrovel/tls/acme/documents.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferrovel::tls::acme;
  using namespace std::chrono_literals;
  const auto parts = fuzz::pieces(fuzz::text(data, size), 2);

  if (auto body = support::json::parse(parts[0])) {
    if (auto d = parseDirectory(*body)) {
      fuzz::check(!d->newNonce.empty() && !d->newAccount.empty() && !d->newOrder.empty(),
                  "a directory has its three URLs");
    } else {
      fuzz::check(!d.error().empty(), "a directory error has a text");
    }
    const Order o = parseOrder(*body);
    for (const auto& a : o.authorizations) (void)a.size();
    const Authorization a = parseAuthorization(*body);
    fuzz::check(a.challengeError.empty() || a.challengeError.find(": ") != std::string::npos,
                "a challenge error reads TYPE: DETAIL");
    fuzz::check(problemText(400, *body).starts_with("acme: "), "a problem text starts with acme:");
    (void)problemType(*body);
    (void)renewalWindowStart(*body);
  }

  if (parts.size() > 1) {
    const auto d = retryAfterDelay(parts[1], 1s, 60s);
    fuzz::check(d > 0s && d <= 60s, "a Retry-After wait stays within (0, cap]");
  }
  return 0;
}
