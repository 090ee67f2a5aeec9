#pragma once

// Small text helpers shared by every module, each named by the rule it
// applies. Bytes are compared as ASCII: no locale is consulted.

#include <string>
#include <string_view>

namespace support {

// Strips the ASCII white space " \t\n\v\f\r" at both ends (C's isspace).
std::string_view trim_ascii_space(std::string_view s);

// Strips " \t\r\n" at both ends: white space around HTTP header values and
// their parts (Go's textproto.TrimString).
std::string_view trim_http_space(std::string_view s);

// Strips Unicode white space at both ends (Go's strings.TrimSpace): the ASCII
// set, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000 in UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// ASCII letters folded to lower case.
char lower_ascii(char c);
// Equal when folded to lower case letter by letter (ASCII only).
bool iequals_ascii(std::string_view a, std::string_view b);

// The text with its first letter in lower case when it is an ASCII capital:
// system error texts ("Connection refused") read like the program's own
// ("connection refused").
std::string lower_first(std::string s);

// The value of a hexadecimal digit, -1 for any other character.
int hex_digit(char c);
// The hexadecimal digits in order, in lower and in upper case.
inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The text with & < > " ' written as HTML character references, safe in
// element content and in quoted attribute values.
std::string html_escape(std::string_view s);

}  // namespace support
