// Fuzz target: the signature-file parser and the base64 decoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64.hpp"
#include "updatesig/updatesig.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = support::base64_decode(input)) {
    check(decoded->size() <= input.size() / 4 * 3);
    // What we encode decodes back.
    const auto again = support::base64_decode(support::base64_encode(*decoded));
    check(again && *again == *decoded);
  } else {
    check(decoded.error().starts_with("illegal base64 data at input byte "));
  }

  const auto parsed = updatesig::parse(input);
  if (!parsed) return 0;
  // An accepted file is exactly its canonical text followed by the sig line.
  check(parsed->manifest.payload() == parsed->signed_bytes);
  check(input.starts_with(parsed->signed_bytes));
  check(parsed->signed_bytes.starts_with(updatesig::kMagic));

  // Verification of arbitrary bytes never accepts without a trusted key.
  const auto verified = updatesig::Verify({}, input, "", parsed->manifest.name, "1.0.0", true);
  check(!verified);
  return 0;
}
