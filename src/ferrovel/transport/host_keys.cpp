/*
 * Judges a server's SSH host key against the keys already held, and asks the control server over
 * HTTP only when those do not match. decideHostKey drives this: it looks the key up, fetches on a
 * mismatch, merges the result into the shared map and looks again. A fetch that fails yields the
 * known-hosts file's map instead, so the second look may rest on that file.
 */
#include "ferrovel/transport/host_keys.hpp"

#include "ferrovel/core/api.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/log.hpp"
#include "support/names.hpp"

namespace ferrovel {

std::string knownHostKeysPath() {
  auto home = platform::home_dir();
  // A relative name, so it resolves against the process's working directory.
  if (!home || home->empty()) return "ferrovel_known_hosts";
  const char sep = platform::path_separator();
  return *home + sep + std::string(support::kConfigDirName) + sep + "known_hosts";
}

HostKeyMap loadKnownHostKeys() {
  // Through the platform layer: a profile path outside the ANSI code page
  // must open on Windows too.
  auto text = platform::read_file(knownHostKeysPath());
  if (!text) return {};
  return knownHostKeysFromText(*text);
}

std::string serverKeyUrl(const std::string& server) { return baseURL(server) + "/api/server-key"; }

HostKeyMap fetchServerHostKey(const std::string& server, const ServerKeyGetter& get, const Context& ctx) {
  const std::string url = serverKeyUrl(server);
  // An empty getter becomes an error reply and takes the same fallback as a failed request.
  auto reply = get ? get(url, ctx) : std::expected<ServerKeyReply, std::string>(std::unexpected("no HTTP client"));
  if (!reply) {
    support::log_line("Warning: could not fetch server host key from " + url + ": " + reply.error() +
                      " \u2014 falling back to known_hosts");
    return loadKnownHostKeys();
  }
  if (reply->status != 200) {
    support::log_line("Warning: server-key endpoint returned " + std::to_string(reply->status) +
                      " \u2014 falling back to known_hosts");
    return loadKnownHostKeys();
  }
  if (reply->body_error) return loadKnownHostKeys();

  HostKeyMap out;
  // A body of "ssh-ed25519 AAAA" becomes "<server> ssh-ed25519 AAAA", the host-first layout of a
  // known-hosts line.
  const std::string text = server + " " + reply->body;
  auto entry = parseKnownHosts(text);
  if (entry && *entry) {
    for (auto& h : (*entry)->entry.hosts) out[h] = (*entry)->entry.key;
    // Filed under the exact configured text too, which expectedHostKeyIn uses as its second
    // lookup.
    out[server] = (*entry)->entry.key;
    return out;
  }
  if (auto key = parseAuthorizedKey(reply->body)) {
    out[server] = *key;
    return out;
  }
  // A parse that succeeded without an entry has no error() to read.
  const std::string why = entry ? std::string("EOF") : entry.error();
  support::log_line("Warning: could not parse server host key: " + why + " \u2014 falling back to known_hosts");
  return loadKnownHostKeys();
}

std::optional<PublicKey> expectedHostKeyIn(const HostKeyMap& keys, const std::string& server,
                                           const std::string& hostName) {
  if (auto k = pinnedHostKey(keys, hostName)) return k;
  return pinnedHostKey(keys, server);
}

std::expected<void, Error> decideHostKey(const HostKeyTrustView& trust, const std::string& hostName,
                                         const PublicKey& key, const Context& ctx) {
  // Held across the fetch, so concurrent decisions wait and then see the merged keys; the getter
  // must not lock this mutex itself.
  std::lock_guard lock(trust.mu);
  if (auto known = expectedHostKeyIn(trust.known, trust.server, hostName); known && *known == key) return {};
  support::log_line("SSH host key for " + hostName + " not pinned or changed, re-fetching from API");
  auto fetched = fetchServerHostKey(trust.server, trust.getServerKey, ctx);
  // Replaces keys of the same hosts and keeps the others, even if the connection is refused below.
  for (auto& [host, k] : fetched) trust.known[host] = k;
  // Looks in fetched alone, so an older key left in trust.known cannot confirm.
  if (auto confirmed = expectedHostKeyIn(fetched, trust.server, hostName); confirmed && *confirmed == key) {
    support::log_line("SSH host key for " + hostName + " confirmed via API");
    return {};
  }
  return std::unexpected(Error{"SSH host key for " + hostName + " does not match the key published by " +
                               trust.server + ". Refusing to connect (possible MITM)"});
}

}  // namespace ferrovel
