#pragma once

// Forwarding headers and header templates of the request proxy. Everything
// here edits the outgoing header set (a copy of the visitor's headers) and
// reads values from the visitor's request as received.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ferrovel/http/header.hpp"
#include "ferrovel/http/request.hpp"

namespace ferrovel::http::proxy {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port"; the error names the address and the fault
// ("address 1.2.3.4: missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address"...).
std::expected<HostPort, std::string> splitHostPort(std::string_view addr);

// Joins host and port into a dialable address; a host containing a colon
// (an IPv6 address) is put in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// "https" for a TLS visitor connection, else "http".
std::string_view schemeOf(const Request& visitor);

// Sets X-Forwarded-Proto, X-Forwarded-Host, X-Forwarded-For, Forwarded and
// X-Real-IP on `out`, replacing what the visitor sent. With behindProxy on,
// a non-empty first X-Forwarded-For in `out` is kept and the remote host
// appended (", " between). Returns the remote host, or the split error of
// the visitor's remote address (then `out` holds only the first two).
std::expected<std::string, std::string> setForwardingHeaders(const Request& visitor, Header& out, bool behindProxy);

// The value of one template: "{scheme}", "{remote_host}", "{host}",
// "{upgrade}", "{connection}" and "{http.request.header.NAME}" replaced, in
// this order, each over the result of the one before. Unknown placeholders
// stay as written; missing headers give empty text.
std::string resolveHeaderTemplate(std::string_view tmpl, const Request& visitor, std::string_view scheme,
                                  std::string_view remoteHost);

// Sets every header of the tunnel's templates on `out` (canonical names,
// empty values included).
void applyHeaderTemplates(const std::optional<std::map<std::string, std::string>>& headerUp, const Request& visitor,
                          std::string_view scheme, std::string_view remoteHost, Header& out);

}  // namespace ferrovel::http::proxy
