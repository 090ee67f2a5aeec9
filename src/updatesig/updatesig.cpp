/*
 * Decides whether a downloaded update may be installed, from a small signature file that comes
 * with it. The file holds four lines of text followed by a "sig: " line; parse splits the two and
 * accepts only the exact layout that Manifest::payload writes. Verify then checks the Ed25519
 * signature over that text, and only afterwards the name, the hash of the binary and the version
 * order. Keys are prepared beforehand by splitKeyList and ParsePublicKeys. Apart from HashHex and
 * the helpers that split or build text, failures come back as messages in std::expected.
 */
#include "updatesig/updatesig.hpp"

#include <openssl/evp.h>

#include <memory>

#include "semver/semver.hpp"
#include "support/base64.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace updatesig {
namespace {

constexpr std::string_view kSigMarker = "sig: ";
constexpr std::size_t kSignatureSize = 64;

bool verify_ed25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  // Checked before any OpenSSL call, as the decoded signature can have any length.
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; the whole message
  // therefore goes to one EVP_DigestVerify call instead of being fed in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature. Zero and negative results are failures, so the value must not
  // be treated as a plain boolean.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// Defines the byte sequence that is signed. A change to the order, the spacing or the final line
// feed makes parse refuse every file written in the present layout.
std::string Manifest::payload() const {
  std::string out;
  out.reserve(kMagic.size() + name.size() + version.size() + sha256.size() + 32);
  out += kMagic;
  out += "\nname: ";
  out += name;
  out += "\nversion: ";
  out += version;
  out += "\nsha256: ";
  out += sha256;
  out += '\n';
  return out;
}

std::string HashHex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  // Lower case matters: Verify compares this text with the manifest byte for byte, so a hash in
  // capitals would not match.
  constexpr std::string_view kHex = support::kHexLower;
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::expected<std::vector<PublicKey>, std::string> ParsePublicKeys(const std::vector<std::string>& keys) {
  std::vector<PublicKey> out;
  for (const auto& text : keys) {
    const auto raw = support::base64_decode(text);
    // One bad key fails the whole list rather than being skipped, so a typing error in the
    // configuration comes to light.
    if (!raw || raw->size() != PublicKey{}.size()) {
      return std::unexpected("invalid update public key " + support::quote(text));
    }
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>((*raw)[i]);
    out.push_back(key);
  }
  if (out.empty()) return std::unexpected(std::string("no update public keys configured"));
  return out;
}

std::vector<std::string> splitKeyList(std::string_view comma_separated) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = comma_separated.find(',');
    // Without a further comma, find gives npos and substr takes the rest. Blank items are dropped:
    // "a, ,b" gives "a" and "b".
    const std::string_view item = support::trim_unicode_space(comma_separated.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    comma_separated.remove_prefix(comma + 1);
  }
}

std::expected<ParsedFile, std::string> parse(std::string_view file) {
  // Searches from the end, so everything before the last marker counts as signed text. The marker
  // need not start a line here; the comparison with payload() below enforces that, as payload()
  // ends in a line feed.
  const auto marker = file.rfind(kSigMarker);
  if (marker == std::string_view::npos || marker == 0) {
    return std::unexpected(std::string("signature file has no sig line"));
  }
  const auto signature = support::base64_decode(support::trim_unicode_space(file.substr(marker + kSigMarker.size())));
  if (!signature) return std::unexpected("signature is not valid base64: " + signature.error());

  ParsedFile out;
  out.signed_bytes = std::string(file.substr(0, marker));
  out.signature = *signature;

  std::string_view body = out.signed_bytes;
  // Without this, the final line feed would produce an empty fifth line and the count below would
  // fail.
  if (body.ends_with('\n')) body.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    const auto lf = body.find('\n');
    lines.push_back(body.substr(0, lf));
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  if (lines.size() != 4 || lines[0] != kMagic) {
    return std::unexpected(std::string("signature file has an unknown format"));
  }
  // Fields are accepted here in whatever order, even repeated; a swapped or doubled field is
  // caught by the comparison with payload() afterwards.
  for (std::size_t i = 1; i < 4; ++i) {
    const auto sep = lines[i].find(": ");
    if (sep == std::string_view::npos) return std::unexpected(std::string("signature file has a malformed line"));
    const std::string_view key = lines[i].substr(0, sep);
    const std::string_view value = lines[i].substr(sep + 2);
    if (key == "name") {
      out.manifest.name = value;
    } else if (key == "version") {
      out.manifest.version = value;
    } else if (key == "sha256") {
      out.manifest.sha256 = value;
    } else {
      return std::unexpected("signature file has an unknown field " + support::quote(key));
    }
  }
  // Only the one canonical spelling is accepted, so the signed bytes and the
  // values read from them can never disagree.
  if (out.manifest.payload() != out.signed_bytes) {
    return std::unexpected(std::string("signature file is not in canonical form"));
  }
  return out;
}

std::expected<Manifest, std::string> Verify(const std::vector<PublicKey>& keys, std::string_view signature_file,
                                             std::string_view binary, std::string_view expected_name,
                                             std::string_view running_version, bool allow_reinstall) {
  auto parsed = parse(signature_file);
  if (!parsed) return std::unexpected(parsed.error());
  Manifest& m = parsed->manifest;

  // The signature comes first, so no manifest field is acted on or quoted in an error before a
  // configured key has vouched for it. One matching key is enough, and an empty key list refuses
  // everything.
  bool trusted = false;
  for (const auto& key : keys) {
    if (verify_ed25519(key, parsed->signed_bytes, parsed->signature)) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return std::unexpected(std::string("update signature is not from a trusted ferrovel release key"));

  // Keeps a validly signed file for one name from being installed under another.
  if (m.name != expected_name) {
    return std::unexpected("update is signed for " + m.name + ", not " + std::string(expected_name));
  }
  // The signature covers only the manifest; this comparison is what ties the binary to it.
  if (HashHex(binary) != m.sha256) {
    return std::unexpected(std::string("downloaded update does not match its signature (hash mismatch)"));
  }
  // Applies even with allow_reinstall, which lifts only the next check.
  if (semver::LessThan(m.version, running_version)) {
    return std::unexpected("refusing to install " + m.version + " over " + std::string(running_version) +
                           ": it is an older version (reinstall with the install script to go back)");
  }
  // After the check above, this catches equal versions: 1.2.0 over 1.2.0 passes only with
  // allow_reinstall.
  if (!allow_reinstall && !semver::LessThan(running_version, m.version)) {
    return std::unexpected("refusing to install " + m.version + " over " + std::string(running_version) +
                           ": not a newer version");
  }
  // m is a reference into parsed, so without the explicit move the manifest would be copied.
  return std::move(m);
}

}  // namespace updatesig
