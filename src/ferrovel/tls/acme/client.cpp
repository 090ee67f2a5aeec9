/*
 * Obtains a certificate for one domain by talking to an ACME server over HTTP. Every request
 * passes through send, which stores the Replay-Nonce of a reply; nonce hands that value out for
 * the next signed request, so a run of posts seldom needs a separate nonce fetch. The usual order
 * of calls is account, whose returned URL is the kid, then obtain, which places the order, answers
 * its challenges, finalises and downloads the chain. The directory and the nonce are kept in the
 * client without a lock, so calls must not overlap.
 */
#include "ferrovel/tls/acme/client.hpp"

#include <thread>

#include <openssl/x509v3.h>

#include "ferrovel/tls/acme/jws.hpp"
#include "ferrovel/tls/acme/keys.hpp"

namespace ferrovel::tls::acme {

namespace json = support::json;

namespace {

constexpr std::string_view kJose = "application/jose+json";

bool isProblem(const Reply& r) { return r.status >= 400; }

}  // namespace

std::string problemText(const Reply& r) { return problemText(r.status, r.body); }

// Sends nothing: the directory is fetched by the first call that needs it.
AcmeClient::AcmeClient(std::shared_ptr<HttpClient> http, std::string directoryUrl, ProtocolTimes times)
    : http_(std::move(http)), directoryUrl_(std::move(directoryUrl)), times_(times) {}

// Fails only when the HTTP client reports an error. An HTTP status such as 404 still comes back as
// a Reply, so callers have to check it.
std::expected<Reply, std::string> AcmeClient::send(const Context* ctx, HttpRequest req) {
  auto res = http_->send(req, ctx);
  if (!res) return std::unexpected(res.error().message);
  Reply r;
  r.status = res->status;
  // Error replies count too: the retry in post relies on the nonce that arrives with the
  // rejection. A reply without the header leaves the stored nonce alone.
  if (auto n = res->header("Replay-Nonce"); !n.empty()) nonce_ = n;
  if (!res->body.empty()) {
    if (auto parsed = json::parse(res->body)) r.body = std::move(*parsed);
  }
  // Moved last, since the status, the nonce and the body are read from the response above.
  r.raw = std::move(*res);
  return r;
}

// Only a directory that was fetched and parsed is kept, so after a failure the next call tries
// again.
std::expected<Directory, std::string> AcmeClient::directory(const Context* ctx) {
  if (dir_) return *dir_;
  auto r = send(ctx, HttpRequest{"GET", directoryUrl_, {}, ""});
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return std::unexpected("acme: fetching the directory " + directoryUrl_ + ": HTTP " + std::to_string(r->status));
  auto d = parseDirectory(r->body);
  if (!d) return std::unexpected("acme: the directory " + directoryUrl_ + " " + d.error());
  dir_ = *d;
  return *d;
}

std::expected<std::string, std::string> AcmeClient::nonce(const Context* ctx) {
  // The exchange empties the stored value, so a nonce goes into one request at most.
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto d = directory(ctx);
  if (!d) return std::unexpected(d.error());
  auto r = send(ctx, HttpRequest{"GET", d->newNonce, {}, ""});
  if (!r) return std::unexpected(r.error());
  if (nonce_.empty()) return std::unexpected("acme: no Replay-Nonce from " + d->newNonce);
  return std::exchange(nonce_, {});
}

// An empty kid is what account passes, as no account URL exists yet. An HTTP error status is
// returned as a Reply, not as an error.
std::expected<Reply, std::string> AcmeClient::post(const Context* ctx, EVP_PKEY* key, const std::string& kid,
                                                   const std::string& url, const std::string& payload,
                                                   const std::string& accept) {
  for (int attempt = 0;; ++attempt) {
    // Taken inside the loop because the nonce is part of what is signed: a second attempt needs a
    // new signature, not a resend.
    auto n = nonce(ctx);
    if (!n) return std::unexpected(n.error());
    HttpRequest req{"POST", url, {{"Content-Type", std::string(kJose)}}, signRequest(key, kid, *n, url, payload)};
    if (!accept.empty()) req.headers.emplace_back("Accept", accept);
    auto r = send(ctx, std::move(req));
    if (!r) return r;
    // A rejected nonce is retried once, with the fresh nonce of the reply.
    if (attempt == 0 && r->status == 400 && problemType(r->body) == "urn:ietf:params:acme:error:badNonce") continue;
    return r;
  }
}

// False means the context ended the wait. With a null context the thread sleeps for the full time
// and nothing can cut it short.
bool AcmeClient::wait(const Context* ctx, std::chrono::nanoseconds d) {
  if (ctx != nullptr) return ctx->sleep_for(d);
  std::this_thread::sleep_for(d);
  return true;
}

// Looks at the reply it is given before polling, so a status that is already final costs no
// request. Serves authorizations as well as orders, since it needs just the status field. Any
// other status, "invalid" included, is returned as a success for the caller to judge.
std::expected<Reply, std::string> AcmeClient::settle(const Context* ctx, EVP_PKEY* key, const std::string& kid,
                                                     const std::string& url, Reply current) {
  const auto deadline = std::chrono::steady_clock::now() + times_.settleLimit;
  for (;;) {
    const std::string status = parseOrder(current.body).status;
    if (status != "pending" && status != "processing") return current;
    // Tested before the sleep, not after it, so the last poll may fall past the limit: with a
    // limit of 5 minutes, a check at 4:59 followed by a 60-second delay polls at about 5:59.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("acme: " + url + " still " + status + " after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(times_.settleLimit).count()) +
                             "s");
    const auto delay = retryAfterDelay(current.raw.header("Retry-After"), times_.pollInterval, times_.retryAfterCap);
    if (!wait(ctx, delay)) return std::unexpected("context canceled");
    auto r = post(ctx, key, kid, url, "");
    if (!r) return r;
    if (isProblem(*r)) return std::unexpected(problemText(*r));
    current = std::move(*r);
  }
}

std::expected<std::string, std::string> AcmeClient::account(const Context* ctx, EVP_PKEY* key,
                                                            const std::string& email) {
  auto d = directory(ctx);
  if (!d) return std::unexpected(d.error());
  json::Ordered payload = json::Ordered::object();
  payload["termsOfServiceAgreed"] = true;
  if (!email.empty()) payload["contact"] = json::Ordered::array({"mailto:" + email});
  auto r = post(ctx, key, "", d->newAccount, json::encode(payload));
  if (!r) return std::unexpected(r.error());
  // 201 is a newly created account, 200 one that already exists for this key; both carry its URL
  // in Location.
  if (r->status != 200 && r->status != 201) return std::unexpected(problemText(*r));
  std::string kid = r->raw.header("Location");
  if (kid.empty()) return std::unexpected("acme: the new account has no Location");
  return kid;
}

std::expected<std::string, std::string> AcmeClient::obtain(const Context* ctx, EVP_PKEY* accountKey,
                                                           const std::string& kid, const std::string& domain,
                                                           EVP_PKEY* certKey, const ChallengeHooks& hooks) {
  auto d = directory(ctx);
  if (!d) return std::unexpected(d.error());

  // The order.
  json::Ordered ident = json::Ordered::object();
  ident["type"] = "dns";
  ident["value"] = domain;
  json::Ordered orderReq = json::Ordered::object();
  orderReq["identifiers"] = json::Ordered::array({ident});
  auto order = post(ctx, accountKey, kid, d->newOrder, json::encode(orderReq));
  if (!order) return std::unexpected(order.error());
  if (order->status != 201 && order->status != 200) return std::unexpected(problemText(*order));
  const std::string orderUrl = order->raw.header("Location");
  const Order placed = parseOrder(order->body);
  const std::string& finalizeUrl = placed.finalize;
  // Checked before any challenge starts: without these two URLs the order could be neither
  // finalised nor polled.
  if (orderUrl.empty() || finalizeUrl.empty()) return std::unexpected("acme: the order has no Location or finalize URL");

  // Its authorizations, each by TLS-ALPN-01.
  for (const auto& authzUrl : placed.authorizations) {
    auto authz = post(ctx, accountKey, kid, authzUrl, "");
    if (!authz) return std::unexpected(authz.error());
    if (isProblem(*authz)) return std::unexpected(problemText(*authz));
    const Authorization pending = parseAuthorization(authz->body);
    // The authority may still hold an earlier proof for the name; then no challenge certificate is
    // installed.
    if (pending.status == "valid") continue;
    if (pending.status != "pending") return std::unexpected("acme: authorization for " + domain + " is " + pending.status);
    const std::string& token = pending.token;
    const std::string& challengeUrl = pending.challengeUrl;
    if (challengeUrl.empty() || token.empty())
      return std::unexpected("acme: the authority offers no tls-alpn-01 challenge for " + domain);

    auto cert = challengeCertificate(domain, keyAuthorization(token, accountKey));
    if (!cert) return std::unexpected(cert.error());
    // Must come before the post to the challenge URL, because the authority may connect as soon as
    // that arrives.
    hooks.present(domain, *cert);
    // Removes the challenge certificate at the end of the iteration and on every early return
    // below. It is declared after present, so a failure to build the certificate does not trigger
    // a removal.
    struct CleanUp {
      const ChallengeHooks& h;
      const std::string& name;
      ~CleanUp() { h.cleanUp(name); }
    } cleanUp{hooks, domain};

    // The "{}" payload asks the authority to start validating; an empty one would merely read the
    // challenge.
    auto accepted = post(ctx, accountKey, kid, challengeUrl, "{}");
    if (!accepted) return std::unexpected(accepted.error());
    if (isProblem(*accepted)) return std::unexpected(problemText(*accepted));
    // The reply passed in predates the challenge and still says "pending", so settle waits once
    // before its first poll.
    auto settled = settle(ctx, accountKey, kid, authzUrl, std::move(*authz));
    if (!settled) return std::unexpected(settled.error());
    const Authorization result = parseAuthorization(settled->body);
    if (result.status != "valid")
      return std::unexpected("acme: authorization for " + domain + " is " + result.status +
                             (result.challengeError.empty() ? "" : " (" + result.challengeError + ")"));
  }

  // Finalisation.
  auto csr = certificateRequest(domain, certKey);
  if (!csr) return std::unexpected(csr.error());
  json::Ordered fin = json::Ordered::object();
  fin["csr"] = base64url(*csr);
  auto finalized = post(ctx, accountKey, kid, finalizeUrl, json::encode(fin));
  if (!finalized) return std::unexpected(finalized.error());
  if (isProblem(*finalized)) return std::unexpected(problemText(*finalized));
  // Polls the order's URL, not the finalize URL, which would submit the request again. If the
  // finalize reply already says "valid", no poll is made.
  auto done = settle(ctx, accountKey, kid, orderUrl, std::move(*finalized));
  if (!done) return std::unexpected(done.error());
  const Order issued = parseOrder(done->body);
  if (issued.status != "valid") return std::unexpected("acme: the order for " + domain + " is " + issued.status);
  const std::string& certUrl = issued.certificate;
  if (certUrl.empty()) return std::unexpected("acme: the valid order has no certificate URL");

  auto chain = post(ctx, accountKey, kid, certUrl, "", "application/pem-certificate-chain");
  if (!chain) return std::unexpected(chain.error());
  if (chain->status != 200) return std::unexpected(problemText(*chain));
  // The chain is PEM text, not JSON, so it is taken from the raw response.
  return chain->raw.body;
}

// Every failure, from the directory to the HTTP status, gives an empty result and no error text.
// The query is a plain GET, so it needs neither account nor signature.
std::optional<std::chrono::system_clock::time_point> AcmeClient::suggestedRenewal(const Context* ctx, X509* leaf) {
  auto d = directory(ctx);
  if (!d || d->renewalInfo.empty()) return std::nullopt;
  // The certificate's ID: base64url(authority key identifier) "." base64url(serial).
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf);
  if (aki == nullptr) return std::nullopt;
  const std::string akiB64 = base64url(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                                                        static_cast<std::size_t>(ASN1_STRING_length(aki))));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  // Null makes OpenSSL allocate the buffer, which is why each path below frees it.
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_INTEGER(serial, &der);
  // Covers an encoding error (n negative, der still null, which OPENSSL_free accepts) and an
  // encoding with no content, and keeps the read of der[1] in bounds.
  if (n <= 2) {
    OPENSSL_free(der);
    return std::nullopt;
  }
  // The INTEGER's content octets, without tag and length.
  const std::size_t header = (der[1] & 0x80) ? 2 + (der[1] & 0x7f) : 2;
  const std::string serialB64 =
      base64url(std::string_view(reinterpret_cast<char*>(der) + header, static_cast<std::size_t>(n) - header));
  OPENSSL_free(der);
  std::string url = d->renewalInfo;
  if (!url.ends_with('/')) url += '/';
  auto r = send(ctx, HttpRequest{"GET", url + akiB64 + "." + serialB64, {}, ""});
  if (!r || r->status != 200) return std::nullopt;
  return renewalWindowStart(r->body);
}

}  // namespace ferrovel::tls::acme
