#pragma once

// Signed update files. Every downloaded executable comes with a small text
// file naming it, its version and its SHA-256 digest, signed with an Ed25519
// release key:
//
//   ferrovel-update-v1\n
//   name: NAME\n
//   version: VERSION\n
//   sha256: 64 LOWER-CASE HEX DIGITS\n
//   sig: BASE64 OF THE 64-BYTE SIGNATURE OVER THE FOUR LINES ABOVE\n
//
// Verify decides whether the downloaded bytes may be installed: signed by a
// trusted key, meant for this program, intact and not a downgrade. Nothing
// here prints, exits or touches files.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace updatesig {

inline constexpr std::string_view kMagic = "ferrovel-update-v1";

using PublicKey = std::array<unsigned char, 32>;

struct Manifest {
  std::string name;
  std::string version;
  std::string sha256;

  // The exact bytes that are signed: the magic line and the three field
  // lines, each ending in one LF.
  std::string payload() const;
};

// The SHA-256 digest of data as 64 lower-case hexadecimal digits.
std::string HashHex(std::string_view data);

// Decodes base64 (standard alphabet, "=" padding) public keys, in order.
// Errors: "invalid update public key %q" (not base64 or not 32 bytes),
// "no update public keys configured" (empty list).
std::expected<std::vector<PublicKey>, std::string> ParsePublicKeys(const std::vector<std::string>& keys);

// Splits a comma-separated list of key texts (the build setting), trimming
// blanks and dropping empty entries, so that an empty setting gives no keys.
std::vector<std::string> splitKeyList(std::string_view comma_separated);

// A signature file taken apart.
struct ParsedFile {
  Manifest manifest;
  std::string signed_bytes;
  std::string signature;
};

// Reads a signature file. Errors, checked in this order:
//   "signature file has no sig line"
//   "signature is not valid base64: %v"
//   "signature file has an unknown format"
//   "signature file has a malformed line"
//   "signature file has an unknown field %q"
//   "signature file is not in canonical form"
std::expected<ParsedFile, std::string> parse(std::string_view file);

// Accepts the downloaded bytes when the signature file verifies under one of
// the keys (tried in order), names expected_name, carries the digest of
// binary, and its version is newer than running_version (or equal, when
// allow_reinstall). Errors: those of parse, then
//   "update signature is not from a trusted ferrovel release key"
//   "update is signed for %s, not %s"
//   "downloaded update does not match its signature (hash mismatch)"
//   "refusing to install %s over %s: it is an older version (reinstall with the install script to go back)"
//   "refusing to install %s over %s: not a newer version"
// A version on either side that does not parse is neither older nor newer.
std::expected<Manifest, std::string> Verify(const std::vector<PublicKey>& keys, std::string_view signature_file,
                                             std::string_view binary, std::string_view expected_name,
                                             std::string_view running_version, bool allow_reinstall);

}  // namespace updatesig
