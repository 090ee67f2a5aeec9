#pragma once

// Keys and certificate requests of the certificate manager: ECDSA P-256 keys
// (account and certificate keys alike), their PEM forms, the self-signed
// TLS-ALPN-01 challenge certificate (RFC 8737) and the certificate signing
// request of a finalisation.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ferrovel/tls/certified_key.hpp"

namespace ferrovel::tls::acme {

// A new ECDSA P-256 key.
PkeyPtr newKey();
// PKCS#8 PEM of a private key.
std::string privateKeyPem(EVP_PKEY* key);
std::expected<PkeyPtr, std::string> parsePrivateKeyPem(std::string_view pem);

// The TLS-ALPN-01 challenge certificate for domain: self-signed with a fresh
// key, the domain as its only name, and the critical acmeIdentifier extension
// (1.3.6.1.5.5.7.1.31) holding the SHA-256 digest of the key authorization.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> challengeCertificate(std::string_view domain,
                                                                                    std::string_view keyAuthorization);

// A DER certificate signing request for domain (its only name, in the
// subjectAltName and the common name), signed with key.
std::expected<std::string, std::string> certificateRequest(std::string_view domain, EVP_PKEY* key);

}  // namespace ferrovel::tls::acme
