#pragma once

// The error lines of the request proxy: "[error] <message>" followed by the
// key/value pairs printed as a map, "map[k1:v1 k2:v2]", keys in ascending
// byte order. Text prints bare, booleans as true/false, integers in decimal,
// an error as its message.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrovel::http::proxy {

// An error value in a pair list: printed as its message.
struct ErrorValue {
  std::string message;
};

using LogValue = std::variant<std::string, bool, std::int64_t, ErrorValue>;
using LogMap = std::map<std::string, LogValue>;

// Pairs the list: even positions are keys, the following element the value.
// No map for an empty list; a pair whose key is not text is skipped, an
// error value becomes its message, a later key replaces an earlier one and a
// trailing unpaired element is ignored.
std::optional<LogMap> kvsToMap(const std::vector<LogValue>& kvs);

// "map[k1:v1 k2:v2]".
std::string formatLogMap(const LogMap& map);

// The line after the log prefix: "[error] msg" or "[error] msg map[...]".
std::string errorLine(std::string_view message, const std::vector<LogValue>& kvs);

// Writes errorLine to the program's log.
void LogError(std::string_view message, const std::vector<LogValue>& kvs = {});

}  // namespace ferrovel::http::proxy
