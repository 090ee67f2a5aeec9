/*
 * Turns parsed JSON replies and stored PEM or JSON text into plain values, without keeping state
 * between calls. The lookups go through str and member, which accept a value of any JSON type, so
 * a nested part can be handed on without checking first that it is an object. Order and
 * authorization parsing report no error: what is missing stays empty for the caller to judge.
 * problemText writes an error text that isProblemOfType later takes apart, so a change to one
 * format must be made in both.
 */
#include "ferrovel/tls/acme/documents.hpp"

#include "ferrovel/tls/acme/keys.hpp"
#include "support/timefmt.hpp"

namespace ferrovel::tls::acme {

namespace json = support::json;

namespace {

// A string member of an object; empty when absent, of another type, or when
// v is not an object.
std::string str(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return {};
  auto it = v.find(std::string(name));
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer leads into v and lasts only as long as v stays alive and unchanged. A member that is
// present but JSON null still gives a non-null pointer.
const json::Value* member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(name));
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::expected<Directory, std::string> parseDirectory(const json::Value& body) {
  if (!body.is_object()) return std::unexpected("is not a JSON object");
  Directory d;
  d.newNonce = str(body, "newNonce");
  d.newAccount = str(body, "newAccount");
  d.newOrder = str(body, "newOrder");
  d.renewalInfo = str(body, "renewalInfo");
  if (const auto* meta = member(body, "meta")) d.termsOfService = str(*meta, "termsOfService");
  // Without these three no order can be placed; renewalInfo and termsOfService may stay empty.
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty())
    return std::unexpected("lacks newNonce, newAccount or newOrder");
  return d;
}

Order parseOrder(const json::Value& body) {
  Order o;
  o.status = str(body, "status");
  o.finalize = str(body, "finalize");
  o.certificate = str(body, "certificate");
  if (const auto* a = member(body, "authorizations"); a && a->is_array())
    for (const auto& url : *a)
      if (url.is_string()) o.authorizations.push_back(url.get<std::string>());
  return o;
}

Authorization parseAuthorization(const json::Value& body) {
  Authorization a;
  a.status = str(body, "status");
  if (const auto* cs = member(body, "challenges"); cs && cs->is_array())
    for (const auto& c : *cs) {
      // An element that is not an object yields an empty type and is skipped here too.
      if (str(c, "type") != "tls-alpn-01") continue;
      a.token = str(c, "token");
      a.challengeUrl = str(c, "url");
      if (const auto* e = member(c, "error")) a.challengeError = str(*e, "type") + ": " + str(*e, "detail");
    }
  return a;
}

std::string problemType(const json::Value& body) { return str(body, "type"); }

std::string problemText(int status, const json::Value& body) {
  const std::string type = problemType(body);
  const std::string detail = str(body, "detail");
  if (type.empty() && detail.empty()) return "acme: unexpected reply (HTTP " + std::to_string(status) + ")";
  return "acme: " + type + ": " + detail + " (HTTP " + std::to_string(status) + ")";
}

bool isProblemOfType(std::string_view error, std::string_view type) {
  constexpr std::string_view prefix = "acme: ";
  // The closing ": " makes the type match whole: "x:bad" does not match "acme: x:badNonce: text",
  // because "Nonce" follows it. The earlier tests also ensure that neither substr starts past the
  // end, which would throw.
  return error.starts_with(prefix) && error.substr(prefix.size()).starts_with(type) &&
         error.substr(prefix.size() + type.size()).starts_with(": ");
}

std::optional<std::chrono::system_clock::time_point> renewalWindowStart(const json::Value& body) {
  const auto* window = member(body, "suggestedWindow");
  if (window == nullptr) return std::nullopt;
  // Any year of RFC 3339 (up to 9999) is clamped to what the clock holds.
  auto t = support::parse_rfc3339(str(*window, "start"));
  if (!t) return std::nullopt;
  return t->to_sys();
}

std::chrono::nanoseconds retryAfterDelay(std::string_view header, std::chrono::nanoseconds fallback,
                                         std::chrono::nanoseconds cap) {
  std::chrono::nanoseconds d = fallback;
  // At most eight digits pass, so 99999999 seconds is the largest value and still fits in
  // nanoseconds. A sign, a space or the date form leaves the fallback in place.
  if (!header.empty() && header.size() < 9 && header.find_first_not_of("0123456789") == std::string_view::npos) {
    long s = 0;
    for (char c : header) s = s * 10 + (c - '0');
    d = std::chrono::seconds(s);
  }
  if (d > cap) d = cap;
  // A header of "0" would mean no pause at all, so it ends up as the fallback.
  if (d <= std::chrono::nanoseconds::zero()) d = fallback;
  return d;
}

std::optional<StoredAccount> parseStoredAccount(std::string_view text, std::string_view email) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string keyPem, url, stored;
  if (!json::read(*doc, "key", keyPem) || !json::read(*doc, "url", url) || !json::read(*doc, "email", stored))
    return std::nullopt;
  // The address is compared exactly, so after a change of email the file counts as absent and
  // accountFor registers again.
  if (url.empty() || stored != email) return std::nullopt;
  auto key = parsePrivateKeyPem(keyPem);
  if (!key) return std::nullopt;
  return StoredAccount{std::move(*key), std::move(url)};
}

std::expected<std::shared_ptr<const CertifiedKey>, std::string> storedCertificate(
    std::string_view chainPem, std::string_view keyPem, std::string_view name,
    std::chrono::system_clock::time_point now) {
  auto ck = CertifiedKey::fromPem(chainPem, keyPem);
  if (!ck) return std::unexpected(ck.error());
  // A null pointer here is a success value, distinct from the error above: the pair is readable
  // but of no use for this name or time. The instant of notAfter itself already counts as expired.
  if (!(*ck)->covers(name) || now >= (*ck)->notAfter()) return nullptr;
  return *ck;
}

}  // namespace ferrovel::tls::acme
