/*
 * Creates P-256 keys, converts them to and from PEM, and builds the two signed structures an order
 * needs: the challenge certificate and the certificate request. Both get their DNS name from
 * sanExtension and are signed last, after the fields are filled in. OpenSSL objects that are
 * handed to the caller or live through several exits sit in smart pointers; the short-lived ones
 * are freed by hand right after use.
 */
#include "ferrovel/tls/acme/keys.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace ferrovel::tls::acme {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// The data pointer leads into the BIO's own buffer, so the text is copied while the BIO still
// exists.
std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// subjectAltName with the one DNS name.
X509_EXTENSION* sanExtension(std::string_view domain) {
  // OpenSSL reads this as a list in its configuration syntax, where a comma starts another entry,
  // so domain must be a plain host name such as checkedName returns. The caller owns the
  // extension, and null means it could not be built.
  const std::string value = "DNS:" + std::string(domain);
  return X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
}

}  // namespace

// An empty pointer means that generation failed.
PkeyPtr newKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

std::string privateKeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the PEM holds the key unencrypted and whoever stores it must restrict
  // access to the file.
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

std::expected<PkeyPtr, std::string> parsePrivateKeyPem(std::string_view pem) {
  // The BIO reads pem in place without copying it.
  std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected("the private key cannot be read");
  return key;
}

std::expected<std::shared_ptr<const CertifiedKey>, std::string> challengeCertificate(std::string_view domain,
                                                                                    std::string_view keyAuthorization) {
  PkeyPtr key = newKey();
  X509Ptr x(X509_new());
  if (!key || !x) return std::unexpected("cannot create the challenge certificate");
  // Version numbers count from zero: 2 is X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xff becomes 0x7f) keeps the serial at 16 bytes in DER; otherwise a zero
  // byte would be added in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour back lets a peer whose clock is somewhat slow accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(x.get());
  const std::string cn(domain);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Issuer and subject are the same because the certificate is signed with its own key.
  X509_set_issuer_name(x.get(), subject);
  X509_set_pubkey(x.get(), key.get());

  X509_EXTENSION* san = sanExtension(domain);
  if (san == nullptr) return std::unexpected("cannot name " + cn + " in a certificate");
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);

  // acmeIdentifier: an OCTET STRING holding the SHA-256 digest, itself the
  // extension's (critical) value.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(inner, digest, sizeof digest);
  unsigned char* der = nullptr;
  // The encoding is 34 bytes: the tag 0x04, the length 0x20 and the 32 digest bytes. i2d allocates
  // the buffer because der is null, which is why OPENSSL_free releases it below.
  const int derLen = i2d_ASN1_OCTET_STRING(inner, &der);
  ASN1_OCTET_STRING_free(inner);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, der, derLen);
  OPENSSL_free(der);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  X509_EXTENSION* ident = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  X509_add_ext(x.get(), ident, -1);
  X509_EXTENSION_free(ident);

  // The signature covers the fields and extensions above, so nothing may be changed after this
  // step.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return std::unexpected("cannot sign the challenge certificate");
  return CertifiedKey::make(std::move(x), {}, std::move(key));
}

std::expected<std::string, std::string> certificateRequest(std::string_view domain, EVP_PKEY* key) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // Zero stands for version 1 of a PKCS#10 request.
  X509_REQ_set_version(req.get(), 0);
  const std::string cn(domain);
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = sanExtension(domain);
  if (san == nullptr) {
    // The stack is still empty here, so freeing the stack alone is enough.
    sk_X509_EXTENSION_free(exts);
    return std::unexpected("cannot name " + cn + " in a certificate request");
  }
  sk_X509_EXTENSION_push(exts, san);
  X509_REQ_add_extensions(req.get(), exts);
  // The request now holds its own encoding of the extensions, so the stack goes together with san,
  // which it took over at the push.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) == 0) return std::unexpected("cannot sign the certificate request");
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return std::unexpected("cannot encode the certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace ferrovel::tls::acme
