// Signed update files: parsing, key decoding and the full verification.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "updatesig/updatesig.hpp"

namespace {

using updatesig::Manifest;
using updatesig::PublicKey;

// EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
// hence the + 1. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44, and the resize drops
// the NUL.
std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A release key made up for the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  PublicKey public_key() const {
    PublicKey out{};
    std::size_t size = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &size);
    return out;
  }
  std::string public_text() const {
    const PublicKey k = public_key();
    return base64(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument stays null, and it signs the whole
    // message in one call instead of through updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(size);
    return sig;
  }
  // The signature file a release tool writes for these lines.
  std::string file_for(std::string_view signed_text, std::string_view after_sig = "\n") const {
    // The signature covers signed_text exactly as given, its final newline included, and neither
    // the sig line nor after_sig.
    return std::string(signed_text) + "sig: " + base64(sign(signed_text)) + std::string(after_sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

constexpr std::string_view kName = "ferrovel-windows-amd64.exe";
const std::string kBinary = "MZ\x90\x00 pretend executable";

// The digest of kBinary goes in, so a file built from this text fits that binary unless a test
// changes one of the two.
std::string canonical(std::string_view version, std::string_view name = kName) {
  return Manifest{std::string(name), std::string(version), updatesig::HashHex(kBinary)}.payload();
}

TEST(UpdateSigHash, KnownDigests) {
  EXPECT_EQ(updatesig::HashHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(updatesig::HashHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One bad text fails the whole list, even after a good key, and the error quotes it.
TEST(UpdateSigKeys, DecodesInOrderAndRejectsBadTexts) {
  const SigningKey a, b;
  const auto keys = updatesig::ParsePublicKeys({a.public_text(), b.public_text()});
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], a.public_key());
  EXPECT_EQ((*keys)[1], b.public_key());

  EXPECT_EQ(updatesig::ParsePublicKeys({}).error(), "no update public keys configured");
  // A 32-byte key encodes to 44 characters, the last one '='. Cutting to 43 removes just that
  // padding, and the text is still refused.
  const std::string short43 = a.public_text().substr(0, 43);
  // 31 and 33 bytes also encode to 44 characters, so these two texts are as long as a good key and
  // fail on the decoded size alone.
  const std::string bytes31 = base64(std::string(31, 'k'));
  const std::string bytes33 = base64(std::string(33, 'k'));
  for (const auto& bad : {short43, bytes31, bytes33, std::string("not base64!"), std::string("")}) {
    EXPECT_EQ(updatesig::ParsePublicKeys({a.public_text(), bad}).error(),
              "invalid update public key \"" + bad + "\"");
  }
}

// Pieces are trimmed and empty ones dropped, so stray commas or spaces do not become keys that
// ParsePublicKeys would refuse.
TEST(UpdateSigKeys, SplitsTheBuildSetting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(updatesig::splitKeyList(""), V{});
  EXPECT_EQ(updatesig::splitKeyList(" , "), V{});
  EXPECT_EQ(updatesig::splitKeyList("AAA="), V{"AAA="});
  EXPECT_EQ(updatesig::splitKeyList("AAA=, BBB=,,CCC= "), (V{"AAA=", "BBB=", "CCC="}));
}

TEST(UpdateSigParse, ReadsTheCanonicalFile) {
  const SigningKey key;
  const std::string text = canonical("1.2.0");
  // The file may end right after the signature or with white space, CRLF included, although CRLF
  // among the signed lines is refused.
  for (std::string_view tail : {"\n", "", "   \n\n", "\t \r\n"}) {
    const auto parsed = updatesig::parse(key.file_for(text, tail));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->manifest.name, kName);
    EXPECT_EQ(parsed->manifest.version, "1.2.0");
    EXPECT_EQ(parsed->manifest.sha256, updatesig::HashHex(kBinary));
    EXPECT_EQ(parsed->signed_bytes, text);
    // Ed25519 is deterministic, so signing again gives the same bytes to compare with.
    EXPECT_EQ(parsed->signature, key.sign(text));
  }
  // White space right after "sig: " is allowed too.
  const std::string spaced = text + "sig:   " + base64(key.sign(text)) + "\n";
  EXPECT_TRUE(updatesig::parse(spaced).has_value());
}

// The table also fixes the order of the checks. After the same lone first line, AAAA gives the
// format error while AAA gives the base64 error, so decoding comes before the line structure. A
// marker at the very start of the file counts as missing, but one glued to the hash line is found,
// and the lost newline then shows as a non-canonical form.
TEST(UpdateSigParse, RejectsEveryOtherShape) {
  // 64 bytes encode to 88 characters ending in two '='. The case cut to 86 lacks that padding; 21
  // full groups of four come first, so the error points at byte 84, where the unfinished group
  // starts.
  const std::string sig = "sig: " + base64(std::string(64, 's')) + "\n";
  const std::string hash = updatesig::HashHex(kBinary);
  const std::string magic = "ferrovel-update-v1\n";
  const struct {
    std::string file, error;
  } cases[] = {
      {"", "signature file has no sig line"},
      {magic + "name: x\nversion: 1.0.0\nsha256: " + hash + "\n", "signature file has no sig line"},
      {sig, "signature file has no sig line"},
      {magic + "sig: AAAA\n", "signature file has an unknown format"},
      {magic + "sig: AAA\n", "signature is not valid base64: illegal base64 data at input byte 0"},
      {magic + "sig: " + base64(std::string(64, 's')).substr(0, 86) + "\n",
       "signature is not valid base64: illegal base64 data at input byte 84"},
      {magic + "sig: a-b_\n", "signature is not valid base64: illegal base64 data at input byte 1"},
      {"ferrovel-update-v1\r\nname: x\r\nversion: 1.0.0\r\nsha256: " + hash + "\r\n" + sig,
       "signature file has an unknown format"},
      {"ferrovel-update-v2\nname: x\nversion: 1.0.0\nsha256: " + hash + "\n" + sig,
       "signature file has an unknown format"},
      {magic + "name: x\nversion: 1.0.0\n" + sig, "signature file has an unknown format"},
      {magic + "name: x\nversion: 1.0.0\nsha256: " + hash + "\nextra: y\n" + sig,
       "signature file has an unknown format"},
      {magic + "name:x\nversion: 1.0.0\nsha256: " + hash + "\n" + sig, "signature file has a malformed line"},
      {magic + "name: x\nsize: 12\nsha256: " + hash + "\n" + sig, "signature file has an unknown field \"size\""},
      {magic + "name: x\nName: y\nsha256: " + hash + "\n" + sig, "signature file has an unknown field \"Name\""},
      {magic + "version: 1.0.0\nname: x\nsha256: " + hash + "\n" + sig, "signature file is not in canonical form"},
      {magic + "name: x\nname: x\nversion: 1.0.0\n" + sig, "signature file is not in canonical form"},
      {magic + "name : x\nversion: 1.0.0\nsha256: " + hash + "\n" + sig, "signature file has an unknown field \"name \""},
      {magic + "name: x\nversion: 1.0.0\nsha256: " + hash + sig, "signature file is not in canonical form"},
      {magic + "name: x\nversion: 1.0.0\nsha256: " + hash + "\n\n" + sig, "signature file has an unknown format"},
  };
  for (const auto& c : cases) {
    const auto parsed = updatesig::parse(c.file);
    ASSERT_FALSE(parsed.has_value()) << c.file;
    EXPECT_EQ(parsed.error(), c.error) << c.file;
  }
}

// The file is split at the last marker, not the first. Splitting at the first would cut the name
// to "odd " and take the rest of the manifest for signature text.
TEST(UpdateSigParse, ValueMayContainTheSigMarker) {
  const SigningKey key;
  const std::string text = canonical("1.2.0", "odd sig: name.exe");
  const auto parsed = updatesig::parse(key.file_for(text));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->manifest.name, "odd sig: name.exe");
}

// gtest builds a new fixture for each test, so the keys differ from test to test. The accepted
// list holds first_ and second_ but not stranger_.
class UpdateSigVerify : public ::testing::Test {
 protected:
  std::expected<Manifest, std::string> verify(const std::string& file, std::string_view binary = kBinary,
                                              std::string_view running = "v1.1.121", bool reinstall = false) {
    return updatesig::Verify(keys_, file, binary, kName, running, reinstall);
  }
  // Declared before keys_, which is initialised from them; members are built in declaration order.
  SigningKey first_, second_, stranger_;
  std::vector<PublicKey> keys_{first_.public_key(), second_.public_key()};
};

TEST_F(UpdateSigVerify, AcceptsANewerReleaseSignedByAnyTrustedKey) {
  const auto by_first = verify(first_.file_for(canonical("v1.1.122")));
  ASSERT_TRUE(by_first.has_value()) << by_first.error();
  EXPECT_EQ(by_first->version, "v1.1.122");
  // A pre-release counts as newer here because 1.2.0 is above 1.1.121; the leading v is optional.
  const auto by_second = verify(second_.file_for(canonical("1.2.0-beta.1")));
  ASSERT_TRUE(by_second.has_value()) << by_second.error();
  EXPECT_EQ(by_second->name, kName);
}

TEST_F(UpdateSigVerify, RejectsUntrustedOrTamperedSignatures) {
  const std::string good = first_.file_for(canonical("1.1.122"));
  const std::string untrusted = "update signature is not from a trusted ferrovel release key";
  EXPECT_EQ(verify(stranger_.file_for(canonical("1.1.122"))).error(), untrusted);
  EXPECT_EQ(updatesig::Verify({}, good, kBinary, kName, "1.1.121", false).error(), untrusted);

  // Signature of the wrong length.
  const std::string text = canonical("1.1.122");
  // This text and the next are valid base64 and parse, so the length of 63 or 65 bytes is refused
  // at verification.
  EXPECT_EQ(verify(text + "sig: " + base64(first_.sign(text).substr(0, 63)) + "\n").error(), untrusted);
  EXPECT_EQ(verify(text + "sig: " + base64(first_.sign(text) + "x") + "\n").error(), untrusted);
  // One flipped bit in the signature.
  std::string flipped = first_.sign(text);
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_EQ(verify(text + "sig: " + base64(flipped) + "\n").error(), untrusted);
  // Signed for another version than the file now claims.
  const std::string other = canonical("1.1.123");
  // The signature is genuine, but for the 1.1.122 text. It fails under the 1.1.123 text because
  // the version line is among the signed bytes.
  EXPECT_EQ(verify(other + "sig: " + base64(first_.sign(text)) + "\n").error(), untrusted);
}

TEST_F(UpdateSigVerify, RejectsAnotherExecutableOrChangedBytes) {
  EXPECT_EQ(verify(first_.file_for(canonical("1.1.122", "ferrovel-linux-amd64"))).error(),
            "update is signed for ferrovel-linux-amd64, not ferrovel-windows-amd64.exe");
  std::string changed = kBinary;
  changed.back() = static_cast<char>(changed.back() ^ 0x20);
  const std::string mismatch = "downloaded update does not match its signature (hash mismatch)";
  EXPECT_EQ(verify(first_.file_for(canonical("1.1.122")), changed).error(), mismatch);
  EXPECT_EQ(verify(first_.file_for(canonical("1.1.122")), "").error(), mismatch);
  // A digest in upper case never matches.
  std::string upper = updatesig::HashHex(kBinary);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signed over the upper-case digest, so the signature holds and the comparison of the hash text
  // is what fails.
  EXPECT_EQ(verify(first_.file_for(Manifest{std::string(kName), "1.1.122", upper}.payload())).error(), mismatch);
}

// Setting reinstall lifts the refusal for an equal version and for one that cannot be compared,
// but not for an older one. 1.1.121-rc.1 ranks below 1.1.121, so it counts as older even with
// reinstall set.
TEST_F(UpdateSigVerify, DowngradeGuard) {
  const std::string older =
      "refusing to install 1.1.120 over v1.1.121: it is an older version (reinstall with the install script to go back)";
  const struct {
    std::string version, running;
    bool reinstall;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1.1.120", "v1.1.121", false, older},
      {"1.1.120", "v1.1.121", true, older},
      {"1.1.121", "v1.1.121", false, "refusing to install 1.1.121 over v1.1.121: not a newer version"},
      {"1.1.121", "v1.1.121", true, ""},
      {"1.1.122", "v1.1.121", false, ""},
      {"1.2.0-beta.1", "v1.1.121", false, ""},
      {"1.1.121-rc.1", "v1.1.121", true,
       "refusing to install 1.1.121-rc.1 over v1.1.121: it is an older version (reinstall with the install script "
       "to go back)"},
      // A side that does not parse is neither older nor newer.
      {"nightly", "v1.1.121", false, "refusing to install nightly over v1.1.121: not a newer version"},
      {"nightly", "v1.1.121", true, ""},
      {"1.1.122", "dev", false, "refusing to install 1.1.122 over dev: not a newer version"},
  };
  for (const auto& c : cases) {
    // Correctly signed, named and hashed, so the version check alone decides.
    const auto r = verify(first_.file_for(canonical(c.version)), kBinary, c.running, c.reinstall);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, which is when there is an
      // error() to read.
      EXPECT_TRUE(r.has_value()) << c.version << " over " << c.running << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.version << " over " << c.running;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(UpdateSigVerify, ParseErrorsComeFirstAndUnchanged) {
  EXPECT_EQ(verify("no marker here").error(), "signature file has no sig line");
  std::string crlf = first_.file_for(canonical("1.1.122"));
  // The insert puts the CR at pos and moves the LF to pos + 1, so the search resumes at pos + 2.
  // Stepping by one would find the same LF again and loop forever.
  for (std::size_t pos = 0; (pos = crlf.find('\n', pos)) != std::string::npos; pos += 2) crlf.insert(pos, "\r");
  // The added CRs also changed the signed bytes, yet the format error is reported, since parsing
  // comes before the signature check.
  EXPECT_EQ(verify(crlf).error(), "signature file has an unknown format");
}

}  // namespace
