#pragma once

// JSON with Go's encoding/json rules on top of nlohmann::json.
//
// Decoding into a record: a member is found by its exact name first, then by a
// case-insensitive match; unknown members are ignored; null leaves the field
// as it is; a member of the wrong type is an error. Encoding: Go's escaping
// (<, >, & and U+2028/U+2029 as \u003c-style escapes, invalid UTF-8 as
// \ufffd) and, when asked, two-space indentation.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses text; the error is Go-like ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...).
std::expected<Value, std::string> parse(std::string_view text);

// The member for a field: exact name first, then case-insensitive (Go's rule
// picks the first such member in document order). Null when absent.
const Value* find_member(const Value& object, std::string_view name);

// Field readers for decoding records. Each leaves the target untouched when
// the member is absent or null, and returns an error like Go's
// "json: cannot unmarshal number into Go struct field .server_port of type int"
// ... (the exact wording is "json: cannot unmarshal KIND into Go value of type T")
// when the type is wrong.
std::expected<void, std::string> read(const Value& object, std::string_view name, std::string& target);
std::expected<void, std::string> read(const Value& object, std::string_view name, bool& target);
std::expected<void, std::string> read(const Value& object, std::string_view name, std::int64_t& target);
std::expected<void, std::string> read(const Value& object, std::string_view name, int& target);
// An object of texts; absent stays nullopt, null leaves it as it is.
std::expected<void, std::string> read(const Value& object, std::string_view name,
                                      std::optional<std::map<std::string, std::string>>& target);
std::expected<void, std::string> read(const Value& object, std::string_view name, std::optional<bool>& target);

// Encodes like Go's json.Marshal (indent < 0) or json.MarshalIndent(v, "",
// "  ") (indent = 2). Member order is the value's own (use Ordered to keep
// insertion order).
std::string encode(const Ordered& value, int indent = -1);
std::string encode(const Value& value, int indent = -1);

// A JSON string literal with Go's escaping (quotes included).
std::string encode_string(std::string_view s);

}  // namespace support::json
