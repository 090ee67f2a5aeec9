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

// Whether a byte may stand unescaped in a URL's host (Go's url rule):
// letters, digits, bytes from 0x80 up, and -_.~!$&'()*+,;=:[]<>" (brackets
// hold an IPv6 literal).
bool url_host_char(char c);

}  // namespace support
