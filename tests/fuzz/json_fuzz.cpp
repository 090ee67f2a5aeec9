// Fuzz target: the JSON scanner and encoder, the records decoded from JSON
// (tunnel list, client configuration) and RFC 3339 times.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ferrovel/control/config.hpp"
#include "ferrovel/control/tunnel.hpp"
#include "support/json.hpp"
#include "support/timefmt.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace json = support::json;

  if (auto v = json::parse(input)) {
    // What we write we read back, and from the second round on writing it
    // again gives the same bytes (the first may turn -0.0 into 0).
    for (const int indent : {-1, 2}) {
      auto first = json::parse(json::encode(*v, indent));
      check(first.has_value());
      const std::string twice = json::encode(*first, indent);
      auto again = json::parse(twice);
      check(again.has_value());
      check(json::encode(*again, indent) == twice);
    }
  } else {
    check(!v.error().empty());
  }

  (void)ferrovel::decodeTunnelList(input);
  if (auto c = ferrovel::parseClientConfig(input)) {
    check(ferrovel::decodeClientConfig(ferrovel::encodeClientConfig(*c)) == *c);
  }

  if (auto t = support::parse_rfc3339(input)) {
    const std::string printed = support::format_rfc3339(*t);
    auto back = support::parse_rfc3339(printed);
    check(back.has_value());
    check(*back == *t);
    check(back->offset_seconds == t->offset_seconds);
    check(support::format_rfc3339(*back) == printed);
  }
  return 0;
}
