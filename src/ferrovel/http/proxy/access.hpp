#pragma once

// Tunnel access control: a tunnel may require a token ("Authorization:
// Bearer <token>"), HTTP Basic credentials, or either. The check runs before
// anything reaches the upstream; a refused request is answered 401 with a
// bare challenge ("Bearer" or "Basic", no realm).
//
// Decision (token = AuthToken set; basic = AuthUsername or AuthPassword set):
//   neither                       -> no check
//   token only                    -> token check
//   both, a bearer token present  -> token check only
//   both, no bearer token         -> Basic check only
//   basic only                    -> Basic check
// Wrong Basic credentials are answered only after a pause (2 s); missing
// ones at once. Nothing is remembered between requests.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ferrovel/http/header.hpp"
#include "ferrovel/http/proxy/proxy_tunnel.hpp"

namespace ferrovel::http::proxy {

// A stored token of exactly 60 bytes beginning with "$2a$", "$2b$" or "$2y$".
bool isBcryptHash(std::string_view stored);

// Whether the password matches the bcrypt hash. A hash that does not parse,
// a password longer than bcrypt's 72 bytes or one containing a NUL byte
// never matches.
bool bcryptMatches(std::string_view hash, std::string_view password);

// True when the presented token matches the stored one: false if either is
// empty; bcrypt when the stored token is a bcrypt hash; otherwise a
// comparison whose time depends only on the length.
bool verifyAuthToken(std::string_view stored, std::string_view presented);

// The token after exactly "Bearer " in the first "Authorization" value
// (both trimmed); empty when there is none.
std::string presentedToken(const Header& header);

// RFC 7617 credentials from the first "Authorization" value: scheme "Basic"
// (any case) and one blank, standard base64 of "user:password" split at the
// first colon. None when missing or malformed.
std::optional<std::pair<std::string, std::string>> basicAuth(const Header& header);

// Whether the tunnel asks for credentials of either kind.
bool hasCredentials(const ProxyTunnel& tunnel);

// A refusal: status 401, the challenge for "WWW-Authenticate", the body, and
// the pause before the answer is completed.
struct Denial {
  int status = 401;
  std::string challenge;
  std::string body;
  std::chrono::milliseconds pause{0};
};

// The pause after wrong Basic credentials.
inline constexpr std::chrono::milliseconds kWrongCredentialsPause{2000};

// The access decision for a visitor's headers: none to let the request on.
std::optional<Denial> checkAccess(const ProxyTunnel& tunnel, const Header& header,
                                  std::chrono::milliseconds wrongCredentialsPause = kWrongCredentialsPause);

}  // namespace ferrovel::http::proxy
