#pragma once

// One visitor request as the HTTP servers (HTTP/1.1 and HTTP/2) hand it to a
// handler: the head only; the body is read through the server's response
// writer pair (see server.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ferrovel/http/header.hpp"

namespace ferrovel::http {

struct Request {
  std::string method;
  // The request target as received: "/a%20b?x=1" (origin form), an absolute
  // URL (absolute form), or for HTTP/2 the ":path" pseudo-header. Empty when
  // the request carries no URL (CONNECT without ":path").
  std::string target;
  // The visitor's host: the "Host" header, or the ":authority" of HTTP/2.
  std::string host;
  int protoMajor = 1;
  int protoMinor = 1;
  // The visitor's headers without "Host"; an HTTP/2 extended CONNECT carries
  // its ":protocol" pseudo-header here too.
  Header header;
  // The remote address of the visitor's connection, "host:port" with an
  // IPv6 host in brackets.
  std::string remoteAddr;
  // Whether the visitor's connection is TLS.
  bool tls = false;
  // The declared body length; none when unknown (chunked, or HTTP/2 without
  // "content-length").
  std::optional<std::uint64_t> contentLength;

  bool hasUrl() const { return !target.empty(); }
  // The path in escaped form as received (no query); may be empty.
  std::string_view escapedPath() const;
  // The raw query after "?" (empty when there is none).
  std::string_view rawQuery() const;
  bool hasQuery() const;
};

}  // namespace ferrovel::http
