#pragma once

// Trust in the tunnel servers' SSH host keys: the published server key and
// the user's read-only known-hosts file. The key formats and the lookups are
// in ferrovel/ssh/known_hosts.hpp.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrovel/core/context.hpp"
#include "ferrovel/core/error.hpp"
#include "ferrovel/ssh/known_hosts.hpp"

namespace ferrovel {

using ssh::hostKeyAlgorithmsFor;
using ssh::HostKeyMap;
using ssh::knownHostKeysFromText;
using ssh::KnownHostsEntry;
using ssh::KnownHostsNext;
using ssh::parseAuthorizedKey;
using ssh::parseKnownHosts;
using ssh::parsePublicKeyBase64;
using ssh::parsePublicKeyBlob;
using ssh::pinnedHostKey;
using ssh::PublicKey;

// "<home>/.ferrovel/known_hosts", or "ferrovel_known_hosts" when the home
// directory is unknown.
std::string knownHostKeysPath();

// The map of the known-hosts file; empty when it cannot be read.
HostKeyMap loadKnownHostKeys();

// The URL of the published server key for a configured control server: the
// control server's base URL (baseURL) and "/api/server-key".
std::string serverKeyUrl(const std::string& server);

// What a GET of the server-key URL gave: no reply (the error's text), or the
// status and the body (body_error: reading the body failed). The request
// gives up when ctx is cancelled.
struct ServerKeyReply {
  int status = 0;
  std::string body;
  bool body_error = false;
};
using ServerKeyGetter =
    std::function<std::expected<ServerKeyReply, std::string>(const std::string& url, const Context& ctx)>;

// The published key filed under the configured server text (and under the
// hosts of its entry); on any trouble a warning line and the known-hosts
// file's map. Never fails.
HostKeyMap fetchServerHostKey(const std::string& server, const ServerKeyGetter& get,
                              const Context& ctx = Context::background());

// The keys in force for a control server's tunnel servers: what the client's
// hostKeyCallback and expectedHostKey (the Client's methods) judge with.
struct HostKeyTrustView {
  HostKeyMap& known;       // guarded by mu
  std::mutex& mu;
  const std::string& server;  // the control server as configured
  const ServerKeyGetter& getServerKey;
};

// expectedHostKey: the key pinned for the dialled host name, else the one
// filed under the control server's address.
std::optional<PublicKey> expectedHostKeyIn(const HostKeyMap& keys, const std::string& server,
                                           const std::string& hostName);

// hostKeyCallback's decision, under the lock: a key pinned for the host is
// trusted at once; any other key makes the published key be fetched again
// (merged into the known keys) and is trusted only when that confirms it.
std::expected<void, Error> decideHostKey(const HostKeyTrustView& trust, const std::string& hostName,
                                         const PublicKey& key, const Context& ctx);

}  // namespace ferrovel
