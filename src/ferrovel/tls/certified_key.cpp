/*
 * Builds the certificate-and-key object that handshakes share, and answers which host names it
 * covers. PEM text is parsed and checked for a matching key first, then goes through the same
 * final step as ready-made parts, where the leaf's validity dates are converted once and kept.
 * Name checks go back to the leaf on each call.
 */
#include "ferrovel/tls/certified_key.hpp"

#include <cctype>
#include <ctime>
#include <chrono>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/timefmt.hpp"

namespace ferrovel::tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // An unreadable date becomes the epoch, so as an end of validity it looks long past.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0: March 2025 arrives as 125 and 2.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  // In seconds first: years after 2262 (9999-12-31 is a common "never")
  // do not fit the clock's nanoseconds and are clamped to its end.
  const sys_seconds at = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  support::Time when;
  when.unix_seconds = at.time_since_epoch().count();
  return when.to_sys();
}

std::shared_ptr<const CertifiedKey> CertifiedKey::make(X509Ptr leaf, std::vector<X509Ptr> chain, PkeyPtr key) {
  auto ck = std::make_shared<CertifiedKey>();
  // Both dates must be read before the move below, which leaves leaf null.
  ck->notBefore_ = asn1Time(X509_get0_notBefore(leaf.get()));
  ck->notAfter_ = asn1Time(X509_get0_notAfter(leaf.get()));
  ck->leaf_ = std::move(leaf);
  ck->chain_ = std::move(chain);
  ck->key_ = std::move(key);
  return ck;
}

std::expected<std::shared_ptr<const CertifiedKey>, std::string> CertifiedKey::fromPem(std::string_view chainPem,
                                                                                      std::string_view keyPem) {
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return std::unexpected("no certificate in the chain");
  // Reading goes on in the same BIO just after the leaf; a lone leaf gives an empty chain.
  std::vector<X509Ptr> chain;
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) chain.emplace_back(x);
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected("the private key cannot be read");
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    return std::unexpected("the private key does not match the certificate");
  return make(std::move(leaf), std::move(chain), std::move(key));
}

bool CertifiedKey::covers(std::string_view host) const {
  const std::string h = lower(host);
  // Only subjectAltName counts: without it nothing is covered, whatever the subject's common name
  // says. The list is owned here, so the loop ends through found, not a return, to reach the free
  // below.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const auto* s = gn->d.dNSName;
    const std::string name = lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                    static_cast<std::size_t>(ASN1_STRING_length(s))));
    if (name == h) found = true;
    else if (name.starts_with("*.")) {
      // The host from its first dot on must equal the pattern without its star: for
      // "*.example.com", "a.example.com" gives ".example.com" and matches, while "a.b.example.com"
      // and "example.com" do not.
      const auto dot = h.find('.');
      found = dot != std::string::npos && dot > 0 && h.substr(dot) == name.substr(1);
    }
  }
  GENERAL_NAMES_free(names);
  return found;
}

}  // namespace ferrovel::tls
