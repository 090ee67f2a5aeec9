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
#include "ferrovel/http/host_port.hpp"
#include "ferrovel/http/request.hpp"

namespace ferrovel::http::proxy {

using http::HostPort;
using http::joinHostPort;
using http::splitHostPort;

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
