#include "ferrovel/ssh/keys.hpp"

#include <cstdint>

#include <libssh/libssh.h>

#include "ferrovel/ssh/detail/libssh_init.hpp"
#include "support/base64.hpp"

namespace ferrovel::ssh {

namespace {

// Whether the key text is protected by a passphrase (PEM encryption headers,
// PKCS#8 encrypted keys, or an OpenSSH container with a cipher other than
// "none").
bool key_is_encrypted(std::string_view pem) {
  if (pem.find("ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return false;
  const auto e = pem.find(end, b);
  if (e == std::string_view::npos) return false;
  auto raw = support::base64_decode(pem.substr(b + begin.size(), e - b - begin.size()));
  if (!raw) return false;
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  if (raw->size() < magic.size() + 4 || std::string_view(*raw).substr(0, magic.size()) != magic) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + magic.size();
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  if (raw->size() < magic.size() + 4 + n) return false;
  return std::string_view(*raw).substr(magic.size() + 4, n) != "none";
}

}  // namespace

std::expected<KeyPtr, std::string> parsePrivateKey(std::string_view pem) {
  detail::libssh_init_once();
  std::string text(pem);
  if (text.find("-----BEGIN") == std::string::npos) return std::unexpected(std::string("ssh: no key found"));
  if (key_is_encrypted(text)) return std::unexpected(std::string("ssh: this private key is passphrase protected"));
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return std::unexpected(std::string("ssh: cannot decode the private key"));
  }
  return KeyPtr(key, [](ssh_key k) { ssh_key_free(k); });
}

}  // namespace ferrovel::ssh
