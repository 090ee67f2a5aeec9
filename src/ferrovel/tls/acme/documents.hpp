#pragma once

// What the certificate manager reads from outside, as pure functions: the
// authority's replies (directory, order, authorization, problem documents,
// renewal information, Retry-After) and what the certificate storage holds
// (the account file, a certificate with its key). None of them does I/O, so
// each can be tested and fuzzed on its own; the client and the manager do the
// fetching and the reading.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "ferrovel/tls/certified_key.hpp"
#include "support/json.hpp"

namespace ferrovel::tls::acme {

struct Directory {
  std::string newNonce, newAccount, newOrder, renewalInfo, termsOfService;
};

// The directory object; an error ("lacks newNonce, newAccount or newOrder",
// "is not a JSON object") otherwise.
std::expected<Directory, std::string> parseDirectory(const support::json::Value& body);

struct Order {
  std::string status, finalize, certificate;
  std::vector<std::string> authorizations;  // the string members only
};
Order parseOrder(const support::json::Value& body);

struct Authorization {
  std::string status;
  // The TLS-ALPN-01 challenge (empty when none is offered) and, for a
  // failed one, its error as "TYPE: DETAIL".
  std::string token, challengeUrl, challengeError;
};
Authorization parseAuthorization(const support::json::Value& body);

// A problem document's type, and the reply's text: "acme: TYPE: DETAIL
// (HTTP N)", or "acme: unexpected reply (HTTP N)" when it has neither.
std::string problemType(const support::json::Value& body);
std::string problemText(int status, const support::json::Value& body);
// Whether an error text is the problemText of a reply of that type.
bool isProblemOfType(std::string_view error, std::string_view type);

// The problem type of a request signed for an account that the authority
// does not know (it lost or removed it).
inline constexpr std::string_view kAccountDoesNotExist = "urn:ietf:params:acme:error:accountDoesNotExist";

// The start of the suggested window of a renewal-information reply; none
// when it is missing or not an RFC 3339 time.
std::optional<std::chrono::system_clock::time_point> renewalWindowStart(const support::json::Value& body);

// The wait a Retry-After header asks for (whole seconds only), at most cap;
// fallback when it is absent, malformed or zero.
std::chrono::nanoseconds retryAfterDelay(std::string_view header, std::chrono::nanoseconds fallback,
                                         std::chrono::nanoseconds cap);

// The account file (account.json): its key and URL, when both are readable
// and it was made for email.
struct StoredAccount {
  PkeyPtr key;
  std::string url;
};
std::optional<StoredAccount> parseStoredAccount(std::string_view text, std::string_view email);

// A stored certificate chain with its key, as read from the storage: an
// error when they cannot be read or do not belong together; null when the
// certificate does not name `name` or has expired at now.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> storedCertificate(
    std::string_view chainPem, std::string_view keyPem, std::string_view name,
    std::chrono::system_clock::time_point now);

}  // namespace ferrovel::tls::acme
