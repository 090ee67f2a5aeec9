/*
 * Decides from a tunnel's settings and the Authorization header whether a request may go on, and
 * builds the 401 refusal if not. checkAccess picks the token or the Basic route, presentedToken
 * and basicAuth extract what the visitor sent, and verifyAuthToken or bcryptMatches compares it
 * with the stored secret. A stored token may be plain text or a bcrypt hash, while the Basic
 * password setting is only ever treated as a bcrypt hash. No state is kept between calls.
 */
#include "ferrovel/http/proxy/access.hpp"

#include <cstring>

// libxcrypt's crypt_r on every system (Debian's libcrypt on Linux, its
// bcrypt methods built from the same source for Windows).
#include <crypt.h>

#include "support/base64.hpp"
#include "support/text.hpp"

namespace ferrovel::http::proxy {

bool isBcryptHash(std::string_view stored) {
  if (stored.size() != 60) return false;
  auto prefix = stored.substr(0, 4);
  return prefix == "$2a$" || prefix == "$2b$" || prefix == "$2y$";
}

namespace {

// Equal lengths assumed: every byte pair is looked at.
bool equalBytes(std::string_view a, std::string_view b) {
  // Differences are gathered with OR and judged after the loop, so the time taken does not tell
  // where the first mismatch is. The loop indexes b by a's length, so callers compare sizes first.
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = static_cast<unsigned char>(acc | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return acc == 0;
}

}  // namespace

bool bcryptMatches(std::string_view hash, std::string_view password) {
  // bcrypt uses at most 72 bytes of the key, so a longer password would match on its start alone;
  // a NUL would cut the C string short in the same way.
  if (password.size() > 72 || password.find('\0') != std::string_view::npos) return false;
  // Only bcrypt's own forms ("$2a$", "$2b$", "$2y$", ...): another crypt
  // method's hash in the record must not turn into a working password.
  if (hash.size() < 59 || hash.substr(0, 2) != "$2") return false;
  const std::string key(password);
  const std::string setting(hash);
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  // The stored hash doubles as the setting: crypt_r takes method, cost and salt from its front.
  // The result points into data, which must outlive the comparison.
  const char* out = crypt_r(key.c_str(), setting.c_str(), &data);
  if (out == nullptr || out[0] == '*') return false;
  const std::string_view computed(out);
  return computed.size() == hash.size() && equalBytes(computed, hash);
}

bool verifyAuthToken(std::string_view stored, std::string_view presented) {
  if (stored.empty() || presented.empty()) return false;
  if (isBcryptHash(stored)) return bcryptMatches(stored, presented);
  if (stored.size() != presented.size()) return false;
  return equalBytes(stored, presented);
}

std::string presentedToken(const Header& header) {
  const std::string value = header.get("Authorization");
  const std::string_view auth = support::trim_ascii_space(value);
  if (auth.size() < 7 || auth.substr(0, 7) != "Bearer ") return {};
  return std::string(support::trim_ascii_space(auth.substr(7)));
}

std::optional<std::pair<std::string, std::string>> basicAuth(const Header& header) {
  const std::string auth = header.get("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (auth.size() < prefix.size() || !support::iequals_ascii(std::string_view(auth).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  auto decoded = support::base64_decode(std::string_view(auth).substr(prefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool hasCredentials(const ProxyTunnel& tunnel) {
  return !tunnel.AuthToken.empty() || !tunnel.AuthUsername.empty() || !tunnel.AuthPassword.empty();
}

std::optional<Denial> checkAccess(const ProxyTunnel& tunnel, const Header& header,
                                  std::chrono::milliseconds wrongCredentialsPause) {
  const bool token = !tunnel.AuthToken.empty();
  const bool basic = !tunnel.AuthUsername.empty() || !tunnel.AuthPassword.empty();
  if (!token && !basic) return std::nullopt;

  const std::string presented = presentedToken(header);
  // With both kinds set, a "Basic ..." header leaves presented empty and falls through to the
  // Basic check. With a token only, the empty value fails here and gets the Bearer challenge.
  if (token && (!basic || !presented.empty())) {
    if (verifyAuthToken(tunnel.AuthToken, presented)) return std::nullopt;
    return Denial{401, "Bearer", "Invalid tunnel token", std::chrono::milliseconds(0)};
  }

  auto creds = basicAuth(header);
  if (!creds) return Denial{401, "Basic", "", std::chrono::milliseconds(0)};
  const auto& [user, password] = *creds;
  // The user name first: no bcrypt work for a name that does not match.
  const bool userOk = user.size() == tunnel.AuthUsername.size() && equalBytes(user, tunnel.AuthUsername);
  if (!userOk || !bcryptMatches(tunnel.AuthPassword, password)) {
    return Denial{401, "Basic", "", wrongCredentialsPause};
  }
  return std::nullopt;
}

}  // namespace ferrovel::http::proxy
