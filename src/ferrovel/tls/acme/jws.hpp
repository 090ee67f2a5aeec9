#pragma once

// JSON Web Signatures of ACME requests (RFC 8555 section 6.2, RFC 7515):
// ES256 with the account's P-256 key, the key itself (JWK) in the protected
// header of new-account requests and the account URL ("kid") in all others.

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace ferrovel::tls::acme {

// Base64url without padding (RFC 7515 section 2).
std::string base64url(std::string_view bytes);

// The public JWK of a P-256 key, members in lexicographic order
// ({"crv":"P-256","kty":"EC","x":...,"y":...}), as RFC 7638 hashes it.
std::string jwk(EVP_PKEY* key);
// The RFC 7638 thumbprint: base64url(SHA-256(jwk)).
std::string thumbprint(EVP_PKEY* key);
// The key authorization of a challenge token: token "." thumbprint.
std::string keyAuthorization(std::string_view token, EVP_PKEY* accountKey);

// The flattened JWS body of a request to url. kid empty: the JWK is sent.
// payload empty: POST-as-GET (an empty payload, not "{}").
std::string signRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                        std::string_view payload);

}  // namespace ferrovel::tls::acme
