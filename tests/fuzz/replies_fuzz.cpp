// Fuzz target: the control server's replies as the client decodes them with
// Go's rules: a tunnel, and every field reader over a record.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ferrovel/control/tunnel.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

namespace json = support::json;

// Each reader gets whatever shape the input parses to, and only properties that hold for arbitrary
// bytes are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  if (auto tunnel = ferrovel::decodeTunnel(input)) {
    (void)tunnel;
  } else {
    fuzz::check(!tunnel.error().empty(), "a tunnel error has a text");
  }

  auto v = json::parse(input);
  // Input that isn't JSON ends here, since the field readers need a parsed value.
  if (!v) return 0;
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  int small = 0;
  std::optional<std::map<std::string, std::string>> texts;
  std::optional<bool> maybe;
  // The split literal ends the hex escape: unsplit, the e after \xaa would count as another hex
  // digit.
  for (const char* name : {"name", "Name", "port", "enabled", "headers", "\xe2\x84\xaa" "ey", "s"}) {
    // All six reads run before the first check, and their targets carry over from one name to the
    // next.
    for (auto r : {json::read(*v, name, text, "Tunnel"), json::read(*v, name, flag, "Tunnel"),
                   json::read(*v, name, number, "Tunnel"), json::read(*v, name, small, "Tunnel"),
                   json::read(*v, name, texts, "Tunnel"), json::read(*v, name, maybe, "Tunnel")}) {
      if (!r) fuzz::check(r.error().starts_with("json: "), "a field error is Go's text");
    }
  }
  // Checked one way only: a number that yields no int64 passes.
  if (auto n = json::as_int64(*v)) {
    fuzz::check(json::is_number(*v), "a whole number is a number");
  }
  (void)json::kind_of(*v);
  return 0;
}
