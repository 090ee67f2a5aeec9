// Fuzz target: the visitor's Authorization header (Bearer tokens and Basic
// credentials) against the access rules of a tunnel. The input is cut at NUL
// bytes into the header value, a stored token, a user name and a password.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ferrovel/http/proxy/access.hpp"
#include "fuzz_check.hpp"
#include "support/base64.hpp"

namespace hp = ferrovel::http::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto p = fuzz::pieces(input, 4);
  p.resize(4);

  ferrovel::http::Header header;
  header.add("Authorization", std::string(p[0]));

  const std::string token = hp::presentedToken(header);
  const auto basic = hp::basicAuth(header);

  // A cost-4 bcrypt hash of "s3cret-token": the hash a tunnel stores is the
  // server's (its cost is not the visitor's to pick), only the presented
  // token or password is the visitor's.
  static const std::string kHash = "$2b$04$TM.tXwarjc9b51PE1X/SJeh2uEshdVdJKIpxjIaNiXnnN3lsi3aM6";
  for (const std::string& stored : {std::string(p[1]), kHash}) {
    if (hp::isBcryptHash(stored) && stored != kHash) continue;
    fuzz::check(!hp::verifyAuthToken(stored, "") && !hp::verifyAuthToken("", token), "an empty token never matches");
    (void)hp::verifyAuthToken(stored, token);

    hp::ProxyTunnel tunnel;
    tunnel.AuthToken = stored;
    tunnel.AuthUsername = std::string(p[2]);
    // The password is always checked as bcrypt, and crypt_r reads a cost
    // from anything that starts like a hash (a cost of 24 takes minutes).
    tunnel.AuthPassword = p[3].starts_with("$2") ? kHash : std::string(p[3]);
    const auto denial = hp::checkAccess(tunnel, header, std::chrono::milliseconds(0));
    if (!hp::hasCredentials(tunnel)) fuzz::check(!denial.has_value(), "an open tunnel lets everyone on");
    if (denial) {
      fuzz::check(denial->status == 401, "a denial is a 401");
      fuzz::check(denial->challenge == "Bearer" || denial->challenge == "Basic", "a denial names its scheme");
    }
  }

  // Well-formed credentials always read back.
  if (p[2].find(':') == std::string_view::npos) {
    ferrovel::http::Header made;
    made.add("Authorization", "Basic " + support::base64_encode(std::string(p[2]) + ":" + std::string(p[3])));
    const auto back = hp::basicAuth(made);
    fuzz::check(back && back->first == p[2] && back->second == p[3], "Basic credentials read back");
  }
  return 0;
}
