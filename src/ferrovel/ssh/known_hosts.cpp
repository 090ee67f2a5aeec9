#include "ferrovel/ssh/known_hosts.hpp"

#include <cstdint>

#include <libssh/libssh.h>

#include "support/base64.hpp"
#include "support/hostport.hpp"
#include "support/text.hpp"

namespace ferrovel::ssh {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = s.find_first_not_of(kSpace, i);
    if (b == std::string_view::npos) break;
    auto e = s.find_first_of(kSpace, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// The first line of in, cut at a carriage return and trimmed, and what
// follows its line feed.
std::pair<std::string_view, std::string_view> next_line(std::string_view in) {
  std::string_view line = in;
  std::string_view rest;
  if (const auto nl = in.find('\n'); nl != std::string_view::npos) {
    line = in.substr(0, nl);
    rest = in.substr(nl + 1);
  }
  if (const auto cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
  return {support::trim_ascii_space(line), rest};
}

// "base64 [comment]" → key and comment (the key type field before it is not
// used: the algorithm comes from the key itself).
std::expected<std::pair<PublicKey, std::string>, std::string> parseKeyAndComment(std::string_view in) {
  in = support::trim_ascii_space(in);
  auto i = in.find_first_of(kBlanks);
  if (i == std::string_view::npos) i = in.size();
  auto blob = support::base64_decode(in.substr(0, i));
  if (!blob) return std::unexpected(blob.error());
  auto key = parsePublicKeyBlob(*blob);
  if (!key) return std::unexpected(key.error());
  return std::pair{std::move(*key), std::string(support::trim_ascii_space(in.substr(i)))};
}

}  // namespace

std::expected<PublicKey, std::string> parsePublicKeyBlob(std::string_view blob) {
  if (blob.size() < 4) return std::unexpected(std::string("ssh: short read"));
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  if (blob.size() - 4 < n) return std::unexpected(std::string("ssh: short read"));
  std::string type(blob.substr(4, n));
  const auto kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return std::unexpected("ssh: unknown key algorithm: " + type);
  ssh_key key = nullptr;
  const std::string b64 = support::base64_encode(blob);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &key) != SSH_OK || key == nullptr) {
    return std::unexpected("ssh: invalid " + type + " key");
  }
  ssh_key_free(key);
  return PublicKey{std::move(type), std::string(blob)};
}

std::expected<PublicKey, std::string> parsePublicKeyBase64(std::string_view b64) {
  auto blob = support::base64_decode(b64);
  if (!blob) return std::unexpected(blob.error());
  return parsePublicKeyBlob(*blob);
}

std::expected<std::optional<KnownHostsNext>, std::string> parseKnownHosts(std::string_view in) {
  while (!in.empty()) {
    auto [line, rest] = next_line(in);
    if (line.empty() || line[0] == '#' || line.find_first_of(kBlanks) == std::string_view::npos) {
      in = rest;
      continue;
    }
    auto f = fields(line);
    std::string marker;
    std::size_t first = 0;
    if (f[0][0] == '@') {
      marker = std::string(f[0].substr(1));
      first = 1;
    }
    // hosts, key type, key, and at most a one-word comment.
    const std::size_t n = f.size() - first;
    if (f.size() < 3 || f.size() > 5 || n < 3 || n > 4) {
      return std::unexpected(std::string("ssh: invalid entry in known_hosts data"));
    }
    const auto keyStart = static_cast<std::size_t>(f[first + 2].data() - line.data());
    auto kc = parseKeyAndComment(line.substr(keyStart));
    if (!kc) return std::unexpected(kc.error());
    KnownHostsEntry e;
    e.marker = std::move(marker);
    std::string_view hosts = f[first];
    for (;;) {
      const auto comma = hosts.find(',');
      e.hosts.emplace_back(hosts.substr(0, comma));
      if (comma == std::string_view::npos) break;
      hosts = hosts.substr(comma + 1);
    }
    e.key = std::move(kc->first);
    e.comment = std::move(kc->second);
    return std::optional<KnownHostsNext>(KnownHostsNext{std::move(e), rest});
  }
  return std::optional<KnownHostsNext>();
}

std::expected<PublicKey, std::string> parseAuthorizedKey(std::string_view in) {
  while (!in.empty()) {
    auto [line, rest] = next_line(in);
    in = rest;
    if (line.empty() || line[0] == '#') continue;
    auto i = line.find_first_of(kBlanks);
    if (i == std::string_view::npos) continue;
    if (auto kc = parseKeyAndComment(line.substr(i))) return std::move(kc->first);
    // An options field may come first: skip it (quoted parts may hold blanks).
    bool quoted = false;
    std::size_t j = 0;
    for (; j < line.size(); ++j) {
      const char c = line[j];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"' && (j == 0 || line[j - 1] != '\\')) quoted = !quoted;
    }
    auto after = support::trim_ascii_space(line.substr(j));
    i = after.find_first_of(kBlanks);
    if (i == std::string_view::npos) continue;
    if (auto kc = parseKeyAndComment(after.substr(i))) return std::move(kc->first);
  }
  return std::unexpected(std::string("ssh: no key found"));
}

HostKeyMap knownHostKeysFromText(std::string_view text) {
  HostKeyMap out;
  for (;;) {
    auto next = parseKnownHosts(text);
    if (!next || !*next) break;
    auto& e = (*next)->entry;
    if (e.marker.empty()) {
      for (auto& h : e.hosts) out[h] = e.key;
    }
    text = (*next)->rest;
  }
  return out;
}

std::optional<PublicKey> pinnedHostKey(const HostKeyMap& keys, std::string_view address) {
  if (auto it = keys.find(std::string(address)); it != keys.end()) return it->second;
  const auto split = support::split_host_port(address);
  std::string host = split ? split->host : std::string(address);
  const std::string port = split ? split->port : "22";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string normal = port == "22" ? host : "[" + host + "]:" + port;
  if (auto it = keys.find(normal); it != keys.end()) return it->second;
  if (split) {
    if (auto it = keys.find(split->host); it != keys.end()) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> hostKeyAlgorithmsFor(const PublicKey& key) {
  if (key.type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key.type};
}

}  // namespace ferrovel::ssh
