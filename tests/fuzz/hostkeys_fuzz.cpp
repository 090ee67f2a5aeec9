// Fuzz target: known_hosts text, authorized-keys lines and SSH public-key
// blobs, and the host-key lookups over what they give.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ferrovel/transport/host_keys.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  using namespace ferrovel;

  // Walks every entry; each step consumes text, so the walk ends.
  std::string_view rest = input;
  for (int guard = 0; guard <= static_cast<int>(input.size()) + 1; ++guard) {
    auto next = parseKnownHosts(rest);
    if (!next) {
      fuzz::check(!next.error().empty(), "known_hosts error has a text");
      break;
    }
    if (!next->has_value()) break;
    const auto& entry = (*next)->entry;
    fuzz::check((*next)->rest.size() < rest.size(), "known_hosts parsing consumes its input");
    fuzz::check(!entry.key.type.empty(), "known_hosts key has a type");
    (void)hostKeyAlgorithmsFor(entry.key);
    // The blob read back gives the same key.
    auto again = parsePublicKeyBlob(entry.key.blob);
    fuzz::check(again && again->type == entry.key.type, "a parsed key's blob parses again");
    rest = (*next)->rest;
  }

  const HostKeyMap keys = knownHostKeysFromText(input);
  for (const auto& [host, key] : keys) {
    fuzz::check(pinnedHostKey(keys, host).has_value(), "every known host is found");
  }
  (void)pinnedHostKey(keys, input);

  if (auto key = parseAuthorizedKey(input)) {
    fuzz::check(!key->type.empty() && !key->blob.empty(), "an authorized key has a type and a blob");
  }
  if (auto key = parsePublicKeyBlob(input)) {
    (void)hostKeyAlgorithmsFor(*key);
  }
  (void)parsePublicKeyBase64(input);
  return 0;
}
