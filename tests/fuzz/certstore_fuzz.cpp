// Fuzz target: what the certificate storage holds, read as the certificate
// manager reads it: a certificate chain with its key (NAME.crt, NAME.key) and
// the account file (account.json). The input is cut at NUL bytes into the
// chain, the key and the account file.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ferrovel/tls/acme/documents.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferrovel::tls::acme;
  const auto parts = fuzz::pieces(fuzz::text(data, size), 3);
  const std::string_view chain = parts[0];
  const std::string_view key = parts.size() > 1 ? parts[1] : parts[0];
  const std::string_view account = parts.size() > 2 ? parts[2] : parts[0];

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  if (auto ck = storedCertificate(chain, key, "t1.example.test", now)) {
    if (*ck) {
      fuzz::check((*ck)->covers("t1.example.test"), "a stored certificate names its domain");
      fuzz::check(now < (*ck)->notAfter(), "a stored certificate has not expired");
    }
  } else {
    fuzz::check(!ck.error().empty(), "a storage error has a text");
  }

  if (auto a = parseStoredAccount(account, "ops@example.test")) {
    fuzz::check(a->key != nullptr && !a->url.empty(), "a stored account has a key and a URL");
  }
  (void)parseStoredAccount(account, "");
  return 0;
}
