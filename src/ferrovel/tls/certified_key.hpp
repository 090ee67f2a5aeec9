#pragma once

// A certificate chain with its private key, in the form TLS handshakes use
// it. Immutable once built; shared between handshakes by shared_ptr.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ferrovel::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class CertifiedKey {
 public:
  // From PEM text: the leaf first, then its intermediates; the key in PKCS#8
  // or the traditional form. Errors name what could not be read, or that the
  // key does not belong to the leaf.
  static std::expected<std::shared_ptr<const CertifiedKey>, std::string> fromPem(std::string_view chainPem,
                                                                                 std::string_view keyPem);
  // Takes ownership of the parts (the chain without the leaf).
  static std::shared_ptr<const CertifiedKey> make(X509Ptr leaf, std::vector<X509Ptr> chain, PkeyPtr key);

  X509* leaf() const { return leaf_.get(); }
  const std::vector<X509Ptr>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_.get(); }

  // The leaf's validity period.
  std::chrono::system_clock::time_point notBefore() const { return notBefore_; }
  std::chrono::system_clock::time_point notAfter() const { return notAfter_; }
  // Whether the leaf names host (DNS names of its subjectAltName, compared
  // without regard to case; one leading wildcard label matches one label).
  bool covers(std::string_view host) const;

 private:
  X509Ptr leaf_;
  std::vector<X509Ptr> chain_;
  PkeyPtr key_;
  std::chrono::system_clock::time_point notBefore_{};
  std::chrono::system_clock::time_point notAfter_{};
};

// The time of an ASN.1 time value; the epoch when it cannot be read.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t);

}  // namespace ferrovel::tls
