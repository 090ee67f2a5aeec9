/*
 * Turns a flat list of keys and values into one readable error line and writes it to the log.
 * LogError calls errorLine, which pairs the list with kvsToMap and prints it with formatLogMap.
 */
#include "ferrovel/http/proxy/log_error.hpp"

#include "support/log.hpp"

namespace ferrovel::http::proxy {

std::optional<LogMap> kvsToMap(const std::vector<LogValue>& kvs) {
  if (kvs.empty()) return std::nullopt;
  LogMap map;
  // The bound i + 1 keeps the value access inside the list: with three elements only the pair at 0
  // and 1 is read.
  for (std::size_t i = 0; i + 1 < kvs.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&kvs[i]);
    if (key == nullptr) continue;
    const LogValue& v = kvs[i + 1];
    if (const auto* err = std::get_if<ErrorValue>(&v)) {
      map[*key] = err->message;
    } else {
      map[*key] = v;
    }
  }
  return map;
}

std::string formatLogMap(const LogMap& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    if (const auto* s = std::get_if<std::string>(&v)) {
      out += *s;
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*n);
    } else if (const auto* e = std::get_if<ErrorValue>(&v)) {
      out += e->message;
    }
  }
  out += ']';
  return out;
}

std::string errorLine(std::string_view message, const std::vector<LogValue>& kvs) {
  std::string line = "[error] ";
  line += message;
  auto map = kvsToMap(kvs);
  // The map can exist and still be empty, for example when the list holds a single element; the
  // line then ends after the message instead of showing "map[]".
  if (map && !map->empty()) {
    line += ' ';
    line += formatLogMap(*map);
  }
  return line;
}

void LogError(std::string_view message, const std::vector<LogValue>& kvs) {
  support::log_line(errorLine(message, kvs));
}

}  // namespace ferrovel::http::proxy
