#pragma once

#include <map>
#include <string>
#include <string_view>

namespace support {

// Go's url.QueryEscape: space → '+', A-Z a-z 0-9 - _ . ~ kept, every other
// byte → %XX with upper-case hex digits.
std::string query_escape(std::string_view s);

// Go's url.PathEscape (for a single path segment).
std::string path_escape(std::string_view s);

// Go's url.Values.Encode: "k=v&k2=v2" with keys in sorted order, each key and
// value query-escaped.
std::string encode_form(const std::map<std::string, std::string>& values);

}  // namespace support
