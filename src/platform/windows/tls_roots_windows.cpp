#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h: OpenSSL's headers take back the names wincrypt.h defines
// as macros (X509_NAME, ...).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tls_roots.hpp"

namespace platform {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto v = get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Whether the certificate may anchor a server's chain: no enhanced key usage
// restriction at all, or one that lists server authentication.
bool trusted_for_servers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<unsigned char> buf(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  SetLastError(ERROR_SUCCESS);
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list: every usage, unless a usage property explicitly disabled all.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

std::expected<void, std::string> load_named_roots(X509_STORE* store, const std::optional<std::string>& file,
                                                  const std::optional<std::string>& dir) {
  std::expected<void, std::string> result;
  if (file && X509_STORE_load_file(store, file->c_str()) != 1 && result) {
    result = std::unexpected("cannot load the certificates of SSL_CERT_FILE " + *file);
  }
  if (dir && X509_STORE_load_path(store, dir->c_str()) != 1 && result) {
    result = std::unexpected("cannot use the certificate directories of SSL_CERT_DIR " + *dir);
  }
  ERR_clear_error();
  return result;
}

}  // namespace

void init_tls_library() {
  // Settles OpenSSL's one-time configuration step as "none"; the libraries'
  // later requests to load the configuration find it done.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

std::expected<void, std::string> load_system_roots(X509_STORE* store) {
  const auto file = non_empty_env("SSL_CERT_FILE");
  const auto dir = non_empty_env("SSL_CERT_DIR");
  if (file || dir) return load_named_roots(store, file, dir);

  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return std::unexpected("cannot open the ROOT certificate store: error " + std::to_string(GetLastError()));
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !trusted_for_servers(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded)),
                                                     &X509_free);
    // Certificates OpenSSL cannot parse are skipped; a duplicate is harmless.
    if (x509) X509_STORE_add_cert(store, x509.get());
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
  return {};
}

}  // namespace platform
