#pragma once

// JSON with Go's encoding/json rules on top of nlohmann::json.
//
// Parsing is our own scanner, so syntax errors read like Go's ("unexpected
// end of JSON input", "invalid character 'x' looking for beginning of
// value"), strings are decoded the way Go decodes them (invalid UTF-8 and
// lone surrogates become U+FFFD) and objects keep their members in document
// order, repeated names included.
//
// Decoding into a record goes member by member like Go: a member belongs to a
// field when its name equals the field's key exactly or without regard to
// letter case; unknown members are ignored; null leaves the field as it is;
// when several members name the same field, the last one wins; a member of
// the wrong type is an error. Encoding: Go's escaping (<, >, & and
// U+2028/U+2029 as \u003c-style escapes, invalid UTF-8 as \ufffd) and, when
// asked, Go's two-space MarshalIndent layout.
//
// Nothing here throws.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support::json {

// A parsed document. Objects keep document order (and repeated names).
using Value = nlohmann::ordered_json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON value (surrounding white space allowed, nothing else).
// A number that is not a whole number within int64/uint64 is kept as the
// literal it was written as (is_number_literal, number_literal), so that
// errors name it as written ("number 1.0", "number 1e400").
// The error is Go's syntax error text, e.g. "unexpected end of JSON input",
// "invalid character '}' looking for beginning of value",
// "invalid character 'x' after top-level value".
std::expected<Value, std::string> parse(std::string_view text);

// Go's name matching for a field key: equal, or equal without regard to
// letter case (ASCII, plus the Kelvin sign and long s that fold onto k and s).
bool key_matches(std::string_view member_name, std::string_view field_key);

// The member that decides a field: the last non-null member whose name
// matches the key (see key_matches), else the last null one; nullptr when
// there is none or object is not an object.
const Value* find_member(const Value& object, std::string_view name);

bool is_number_literal(const Value& v);
std::string_view number_literal(const Value& v);
// Any number: an integer value or a kept literal.
bool is_number(const Value& v);

// Go's kind word for a value in type errors: "string", "number", "bool",
// "array", "object" (and "null").
std::string kind_of(const Value& v);

// "json: cannot unmarshal KIND into Go struct field RECORD.FIELD of type T",
// or "json: cannot unmarshal KIND into Go value of type T" when record is empty.
std::string type_error(std::string_view kind, std::string_view go_type, std::string_view record = {},
                       std::string_view field = {});

// Field readers for decoding records. Each goes through every member that
// names the field, in document order: null leaves the target as it is, a
// value of the right type replaces it, a value of the wrong type makes the
// call fail with type_error() (the target is then unspecified). A missing
// member leaves the target untouched. record names the Go struct in the
// message ("Tunnel"); field is the key as written in the record definition.
std::expected<void, std::string> read(const Value& object, std::string_view name, std::string& target,
                                      std::string_view record = {});
std::expected<void, std::string> read(const Value& object, std::string_view name, bool& target,
                                      std::string_view record = {});
// Whole numbers only (Go's int): a fraction, an exponent or a value out of
// range is an error ("number 1.5").
std::expected<void, std::string> read(const Value& object, std::string_view name, std::int64_t& target,
                                      std::string_view record = {});
std::expected<void, std::string> read(const Value& object, std::string_view name, int& target,
                                      std::string_view record = {});
// An object of texts: absent stays as it is, {} gives an empty map, members
// are merged into an existing map like Go does.
std::expected<void, std::string> read(const Value& object, std::string_view name,
                                      std::optional<std::map<std::string, std::string>>& target,
                                      std::string_view record = {});
// A pointer-like flag: absent or null stays as it is.
std::expected<void, std::string> read(const Value& object, std::string_view name, std::optional<bool>& target,
                                      std::string_view record = {});

// Whether a number value holds a whole number that fits int64 (as Go's int
// would accept it); the value when it does.
std::optional<std::int64_t> as_int64(const Value& v);

// Encodes like Go's json.Marshal (indent < 0) or json.MarshalIndent(v, "",
// "  ") (indent = 2): "{}" and "[]" for empty containers, "key": value with
// one blank after the colon when indenting, no line feed at the end.
// Numbers: integers as they are, floats in Go's shortest form (1, 1.5, 1e+21,
// 1e-7). Member order is the value's own; nlohmann::json sorts its keys as
// Go sorts map keys.
std::string encode(const Ordered& value, int indent = -1);
std::string encode(const nlohmann::json& value, int indent = -1);

// A JSON string literal with Go's escaping (quotes included).
std::string encode_string(std::string_view s);

}  // namespace support::json
