#pragma once

// OpenSSH's key file formats: public keys by their wire encoding, known_hosts
// and authorized_keys text, and the lookups of a host in a known-hosts map.
// Pure: no files, no network. Keys are compared by their wire encoding.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel::ssh {

// An SSH public key: its algorithm name and its wire encoding (the standard
// blob: algorithm name followed by the key material).
struct PublicKey {
  std::string type;
  std::string blob;
  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob == b.blob; }
};

// Host string (as configured, or a known-hosts host pattern) to key.
using HostKeyMap = std::map<std::string, PublicKey>;

// Decodes a public key from its wire encoding. Errors: "ssh: ..." texts.
std::expected<PublicKey, std::string> parsePublicKeyBlob(std::string_view blob);

// Decodes a public key from its base64 text (standard alphabet, padded).
std::expected<PublicKey, std::string> parsePublicKeyBase64(std::string_view b64);

// One known-hosts entry.
struct KnownHostsEntry {
  std::string marker;  // without the '@'; empty when there is none
  std::vector<std::string> hosts;
  PublicKey key;
  std::string comment;
};

// Parses the next entry of known-hosts text. Returns the entry and the text
// after its line; none at the end of the text. Errors: the reason
// ("ssh: invalid entry in known_hosts data", a base64 or key error).
struct KnownHostsNext {
  KnownHostsEntry entry;
  std::string_view rest;
};
std::expected<std::optional<KnownHostsNext>, std::string> parseKnownHosts(std::string_view in);

// Parses the first key of authorized-keys text (an options field may lead
// the line). Errors: "ssh: no key found".
std::expected<PublicKey, std::string> parseAuthorizedKey(std::string_view in);

// The known-hosts map of a file's text: entries without a marker, up to the
// first malformed one.
HostKeyMap knownHostKeysFromText(std::string_view text);

// The key for an address: exact, then the known-hosts normal form, then the
// host part alone.
std::optional<PublicKey> pinnedHostKey(const HostKeyMap& keys, std::string_view address);

// The host-key algorithms to offer for a known key.
std::vector<std::string> hostKeyAlgorithmsFor(const PublicKey& key);

}  // namespace ferrovel::ssh
