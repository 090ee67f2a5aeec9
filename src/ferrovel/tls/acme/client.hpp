#pragma once

// The ACME protocol (RFC 8555) as the certificate manager uses it: the
// directory, nonces, the account, orders, authorizations with their
// TLS-ALPN-01 challenge (RFC 8737), finalisation and the certificate chain.
// Requests go through the control plane's HTTP client (libcurl). One client
// serves one directory and one account; it is used by one task at a time.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferrovel/core/context.hpp"
#include "ferrovel/core/http_client.hpp"
#include "ferrovel/tls/acme/documents.hpp"
#include "ferrovel/tls/certified_key.hpp"
#include "support/json.hpp"

namespace ferrovel::tls::acme {

// A reply: status, headers and the parsed body (null when not JSON).
struct Reply {
  int status = 0;
  HttpResponse raw;
  support::json::Value body;
};

struct ProtocolTimes {
  // Between polls of an authorization or order when the authority sends no
  // Retry-After; and the longest wait for one of them to settle.
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds settleLimit = std::chrono::minutes(5);
  // The longest Retry-After honoured (a larger one is shortened to this).
  std::chrono::nanoseconds retryAfterCap = std::chrono::minutes(1);
};

// Installs and removes the challenge certificate of a name while its
// TLS-ALPN-01 challenge is pending.
struct ChallengeHooks {
  std::function<void(const std::string& domain, std::shared_ptr<const CertifiedKey> cert)> present;
  std::function<void(const std::string& domain)> cleanUp;
};

class AcmeClient {
 public:
  AcmeClient(std::shared_ptr<HttpClient> http, std::string directoryUrl, ProtocolTimes times = {});

  // The directory (fetched once).
  std::expected<Directory, std::string> directory(const Context* ctx);

  // The account for key: created when new (with the e-mail as contact when
  // given, agreeing to the terms of service); returns its URL ("kid").
  std::expected<std::string, std::string> account(const Context* ctx, EVP_PKEY* key, const std::string& email);

  // The whole issuance for one name with the account (key, kid): order,
  // authorizations (TLS-ALPN-01), finalisation with a CSR for certKey, and
  // the certificate chain in PEM.
  std::expected<std::string, std::string> obtain(const Context* ctx, EVP_PKEY* accountKey, const std::string& kid,
                                                 const std::string& domain, EVP_PKEY* certKey,
                                                 const ChallengeHooks& hooks);

  // The start of the renewal window that the authority suggests (ACME
  // renewal information) for a certificate; none when not offered.
  std::optional<std::chrono::system_clock::time_point> suggestedRenewal(const Context* ctx, X509* leaf);

  // Signed POST (payload empty: POST-as-GET), with one retry on badNonce.
  std::expected<Reply, std::string> post(const Context* ctx, EVP_PKEY* key, const std::string& kid,
                                         const std::string& url, const std::string& payload,
                                         const std::string& accept = {});

 private:
  std::expected<std::string, std::string> nonce(const Context* ctx);
  std::expected<Reply, std::string> send(const Context* ctx, HttpRequest req);
  // Polls url (POST-as-GET) until its status leaves "pending"/"processing".
  std::expected<Reply, std::string> settle(const Context* ctx, EVP_PKEY* key, const std::string& kid,
                                           const std::string& url, Reply first);
  bool wait(const Context* ctx, std::chrono::nanoseconds d);

  std::shared_ptr<HttpClient> http_;
  std::string directoryUrl_;
  ProtocolTimes times_;
  std::optional<Directory> dir_;
  std::string nonce_;
};

// The text of an ACME problem document reply: "acme: TYPE: DETAIL (HTTP N)".
std::string problemText(const Reply& r);

}  // namespace ferrovel::tls::acme
