#pragma once

// The pure parts of the directory file server: request paths, content
// types, byte ranges, conditional requests, HTTP dates, multipart layout and
// the listing page. Nothing here touches a socket or the disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ferrovel/http/content_type.hpp"
#include <vector>

namespace ferrovel::statichttp {

// The last element of a path after trailing slashes are dropped ("/" for a
// path of slashes only, "." for ""), as Go's path.Base.
std::string baseName(std::string_view p);

enum class TargetError {
  bad_request,  // not a request target we can serve (400)
  refused,      // a path that names no file anywhere: %2F, %5C, %00 (404)
};

struct RequestTarget {
  std::string path;   // percent-decoded, begins with "/"; not cleaned
  std::string query;  // raw text after "?", without it
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://h/a/b?q")
// request target and percent-decodes the path.
std::expected<RequestTarget, TargetError> parseTarget(std::string_view target);

// Percent-encodes a path for a URL (a Location or an href): unreserved
// characters and "/$&+,;=@" stay, everything else becomes %XX; ":" is
// escaped too so that no relative reference reads as a scheme.
std::string escapePath(std::string_view p);

// Escapes & < > " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

// The content type for a file-name extension (with its dot, matched
// exactly, then in lower case); "" when unknown.
std::string typeByExtension(std::string_view ext);

// The extension of a file name: from the last "." in the final element,
// "" when there is none.
std::string_view extension(std::string_view name);

// The content type of a body from its first bytes (ferrovel/http/content_type.hpp).
using http::detectContentType;
using http::kSniffLen;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  invalid,     // malformed header: 416 "invalid range"
  no_overlap,  // nothing satisfiable: 416 with "Content-Range: bytes */SIZE"
};

// Parses a Range header against a body of `size` bytes. "" → no ranges.
// Ranges that start past the end are dropped; if none is left, no_overlap.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, std::uint64_t size);

// "bytes START-END/SIZE".
std::string contentRange(const ByteRange& r, std::uint64_t size);

using Seconds = std::chrono::sys_seconds;

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHttpDate(Seconds t);
// Accepts the IMF-fixdate above, RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT")
// and asctime ("Mon Jan  2 15:04:05 2006").
std::optional<Seconds> parseHttpDate(std::string_view s);

// The request headers that decide a conditional or range request.
struct Conditions {
  std::string_view method = {};
  std::string_view if_match = {};
  std::string_view if_unmodified_since = {};
  std::string_view if_none_match = {};
  std::string_view if_modified_since = {};
  std::string_view range = {};
  std::string_view if_range = {};
};

struct Precondition {
  int status = 0;          // 0: go on; 304 or 412: answer with it alone
  std::string_view range;  // the Range header still in force ("" if none)
};

// Evaluates the preconditions of a resource that has a modification time
// and no entity tag. A modification time at the Unix epoch or before counts
// as unknown.
Precondition checkPreconditions(const Conditions& c, std::chrono::system_clock::time_point mod_time);

// Whether If-Modified-Since makes a GET/HEAD of an unchanged directory
// listing a 304.
bool notModifiedSince(std::string_view method, std::string_view if_modified_since,
                      std::chrono::system_clock::time_point mod_time);

// The body of a multipart/byteranges answer as a sequence of literal texts
// and file ranges, with its exact length.
struct Part {
  std::string text;     // written first
  ByteRange range;      // then these file bytes (length 0: none)
};
struct Multipart {
  std::vector<Part> parts;
  std::uint64_t length = 0;
};
Multipart multipartLayout(const std::vector<ByteRange>& ranges, std::string_view content_type, std::uint64_t size,
                          std::string_view boundary);

struct ListingEntry {
  std::string name;
  bool is_dir = false;
};

// The HTML listing of a directory: entries sorted by name, directories with
// a trailing "/", names escaped for the link and for the text.
std::string listingHtml(std::vector<ListingEntry> entries);

}  // namespace ferrovel::statichttp
