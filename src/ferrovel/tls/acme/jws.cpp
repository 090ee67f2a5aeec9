/*
 * Builds the signed JSON body of an ACME request from a key, a nonce, a URL and a payload.
 * signRequest writes the protected header, encodes header and payload, signs the two encoded texts
 * joined by a dot and wraps all three parts in one object. The same jwk text serves as the
 * header's key and as the input of thumbprint, which keyAuthorization appends to a challenge
 * token. The functions share no state.
 */
#include "ferrovel/tls/acme/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "support/json.hpp"

namespace ferrovel::tls::acme {

namespace {

// The width is fixed: a coordinate that needs just 31 bytes gets one leading zero byte, as a P-256
// JWK requires all 32. OpenSSL allocates bn because it starts as null, so it is freed here.
std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  unsigned char buf[32] = {};
  if (bn != nullptr) BN_bn2binpad(bn, buf, sizeof buf);
  BN_free(bn);
  return std::string(reinterpret_cast<char*>(buf), sizeof buf);
}

// ES256: the ECDSA signature as r || s, 32 bytes each.
std::string es256(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string der;
  std::size_t len = 0;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    // The first call gave only an upper bound. DER signatures vary in length, so the second call
    // sets len to the real size and the string is cut to it.
    der.resize(len);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1)
      der.resize(len);
    else
      der.clear();
  }
  EVP_MD_CTX_free(md);
  // d2i moves the pointer it is given, hence the separate p. An empty der, left by a failed
  // signing, gives a null sig and so an empty result.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return {};
  unsigned char raw[64] = {};
  // r and s still belong to sig, so they are copied out before it is freed. Padding to 32 bytes
  // keeps the boundary between them fixed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E and gives "TWFu". The bytes are
    // read as unsigned, since a negative char would spill ones into the upper bits.
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters ("M" gives "TQ"), two give three ("Ma" gives "TWE"),
  // and no "=" follows.
  if (rest == 1) {
    const unsigned v = b[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Written by hand because thumbprint hashes these exact bytes: a space or another member order
// would change the digest. Base64url text needs no JSON escaping.
std::string jwk(EVP_PKEY* key) {
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)) + R"(","y":")" +
         base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)) + "\"}";
}

std::string thumbprint(EVP_PKEY* key) {
  const std::string j = jwk(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(j.data()), j.size(), digest);
  return base64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string keyAuthorization(std::string_view token, EVP_PKEY* accountKey) {
  return std::string(token) + "." + thumbprint(accountKey);
}

std::string signRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                        std::string_view payload) {
  std::string header = R"({"alg":"ES256",)";
  if (kid.empty()) header += "\"jwk\":" + jwk(key) + ",";
  else header += "\"kid\":" + support::json::encode_string(kid) + ",";
  header += "\"nonce\":" + support::json::encode_string(nonce) + ",\"url\":" + support::json::encode_string(url) + "}";
  // The signature covers these encoded strings, so the very same strings must go into the body;
  // encoding the header anew in another form would break it.
  const std::string protectedB64 = base64url(header);
  const std::string payloadB64 = base64url(payload);
  const std::string signature = base64url(es256(key, protectedB64 + "." + payloadB64));
  return R"({"protected":")" + protectedB64 + R"(","payload":")" + payloadB64 + R"(","signature":")" + signature +
         "\"}";
}

}  // namespace ferrovel::tls::acme
