// Fuzz target: private-key containers (the SSH identity in PEM or OpenSSH
// form, the ACME account key) and stored certificate chains with their key.
// The input is cut at the first NUL into a chain and a key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ferrovel/ssh/keys.hpp"
#include "ferrovel/tls/acme/keys.hpp"
#include "ferrovel/tls/certified_key.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  using namespace ferrovel;

  if (auto key = ssh::parsePrivateKey(input)) {
    fuzz::check(*key != nullptr, "a parsed SSH key is present");
  } else {
    fuzz::check(!key.error().empty(), "an SSH key error has a text");
  }

  if (auto key = tls::acme::parsePrivateKeyPem(input)) {
    // What we store we read back.
    const std::string pem = tls::acme::privateKeyPem(key->get());
    fuzz::check(tls::acme::parsePrivateKeyPem(pem).has_value(), "a written account key reads back");
  }

  const auto parts = fuzz::pieces(input, 2);
  const std::string_view chain = parts[0];
  const std::string_view keyPem = parts.size() > 1 ? parts[1] : parts[0];
  if (auto ck = tls::CertifiedKey::fromPem(chain, keyPem)) {
    fuzz::check((*ck)->leaf() != nullptr && (*ck)->key() != nullptr, "a certified key has a leaf and a key");
    (void)(*ck)->covers("example.com");
    (void)(*ck)->covers("*.example.com");
    (void)(*ck)->notAfter();
  } else {
    fuzz::check(!ck.error().empty(), "a certificate error has a text");
  }
  return 0;
}
