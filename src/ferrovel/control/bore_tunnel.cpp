// One tunnel session (BoreTunnel) and the Client's side of the host-key
// trust that every session's handshake asks for (the decision itself is in
// transport/host_keys). The session runs in transport/ (runTunnelSession);
// this file turns the tunnel record and the client's settings into its
// settings.

#include <mutex>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "ferrovel/control/client.hpp"
#include "ferrovel/ssh/session.hpp"
#include "ferrovel/tls/acme/manager.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "ferrovel/transport/tunnel_session.hpp"
#include "support/log.hpp"
#include "support/quote.hpp"

namespace ferrovel {

// --- host-key trust -----------------------------------------------------------

std::optional<PublicKey> Client::expectedHostKey(const HostKeyMap& keys, const std::string& hostName) const {
  return expectedHostKeyIn(keys, server, hostName);
}

// A getter set on the client wins over one built from httpClient. The key map goes along with its
// mutex, so callers must not already hold that lock.
std::expected<void, Error> Client::hostKeyCallback(const std::string& hostName, const std::string& /*remoteAddr*/,
                                                  const PublicKey& key, const Context& ctx) {
  const ServerKeyGetter get = serverKeyGetter ? serverKeyGetter : serverKeyGetterFor(httpClient);
  return decideHostKey({knownHostKeys, *hostKeysMutex, server, get}, hostName, key, ctx);
}

ServerKeyGetter serverKeyGetterFor(std::shared_ptr<HttpClient> http) {
  // The lambda holds its own shared pointer, which keeps the HTTP client alive as long as the
  // getter is in use.
  return [http](const std::string& url, const Context& ctx) -> std::expected<ServerKeyReply, std::string> {
    if (!http) return std::unexpected("Get \"" + url + "\": no HTTP client");
    int status = 0;
    HttpCallbacks cb;
    // The status is saved as soon as the head arrives, since a transfer that fails later gives
    // back an error and no response to read it from.
    cb.on_head = [&status](const HttpResponse& head) {
      status = head.status;
      return true;
    };
    auto res = http->send(HttpRequest{"GET", url, {}, ""}, &ctx, cb);
    if (!res) {
      // A reply that broke off after its head still counts as a reply: a 200 whose body was lost
      // becomes status 200, an empty body and the flag set to true. Only a failure before the head
      // is an error.
      if (res.error().after_head) return ServerKeyReply{status, "", true};
      return std::unexpected(res.error().message);
    }
    return ServerKeyReply{res->status, std::move(res->body), false};
  };
}

namespace {

// libssh allocates the base64 text, so it is released with libssh's own function, and before the
// parse result is tested so that both ways out free it.
std::optional<PublicKey> publicKeyOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  auto pk = parsePublicKeyBase64(b64);
  ssh_string_free_char(b64);
  if (!pk) return std::nullopt;
  return *pk;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Checks the record, fills the session settings and then blocks in runTunnelSession until the
// session ends. References to ctx and this held by the callbacks rely on that blocking.
std::expected<void, Error> Client::BoreTunnel(const Context& ctx, Tunnel tunnel) {
  // The domain as it may appear in log lines: whatever the server sent, one
  // line of text.
  const std::string domain = support::shown(tunnel.Domain);
  support::log_line("Ferrovel " + domain);

  // Nothing is dialled or asked for with a port out of range or an address
  // that the resolver would cut short.
  if (auto bad = checkTunnelEndpoints(tunnel)) return std::unexpected(Error{"Unable to start the tunnel: " + *bad});

  auto key = ssh::parsePrivateKey(tunnel.TunnelPrivateKey);
  if (!key) return std::unexpected(Error{"Unable to parse private key: " + key.error()});

  TunnelSessionSettings s;
  s.domain = domain;
  const std::string dialAddr = fmt::format("{}:{}", tunnel.ServerAddress, tunnel.ServerPort);
  auto& cs = s.connect;
  cs.host = tunnel.ServerAddress;
  // The endpoint check above makes this narrowing lossless; without it 65558 would wrap to 22.
  cs.port = static_cast<std::uint16_t>(tunnel.ServerPort);
  cs.user = tunnel.Username;
  cs.key = *key;
  cs.dial_timeout = sessionTimes.dialTimeout;
  cs.handshake_timeout = sessionTimes.handshakeTimeout;
  {
    // The lock covers only this lookup. It must be released before the session starts, because the
    // handshake's callback passes the same mutex to decideHostKey.
    std::lock_guard lock(*hostKeysMutex);
    // With a key on record, only its algorithms are requested. A server with several host keys
    // might otherwise present one of another type, which would not match. The lookup name must be
    // the same dialAddr that the callback below uses.
    if (auto known = expectedHostKey(knownHostKeys, dialAddr)) cs.host_key_algorithms = join(hostKeyAlgorithmsFor(*known), ",");
  }
  cs.verify_host_key = [this, dialAddr](ssh_key_struct* presented, const Context& check) -> std::expected<void, Error> {
    auto pk = publicKeyOf(presented);
    if (!pk) return std::unexpected(Error{"ssh: cannot read the server's host key"});
    return hostKeyCallback(dialAddr, dialAddr, *pk, check);
  };
  cs.notice = [domain](const std::string& what) { support::log_line("tunnel " + domain + ": " + what); };

  s.bindAddress = tunnel.AllowExternalTcp ? "0.0.0.0" : "127.0.0.1";
  s.tunnelPort = static_cast<int>(tunnel.TunnelPort);
  s.targetHost = tunnel.ClientAddress;
  s.targetPort = tunnel.ClientPort;
  s.serveDir = tunnel.ServeDir;
  s.tlsTermination = tunnel.TlsTermination;
  s.certConfig = certConfig;
  if (httpsServer) {
    // The server function and the tunnel record are captured by value, so the hook does not depend
    // on this function's locals. Without an httpsServer the hook stays unset.
    s.serveHttps = [serve = httpsServer, tunnel](std::unique_ptr<tls::TlsChannel> stream, std::string protocol,
                                                 std::string targetHost, std::int64_t targetPort,
                                                 http::ServeHooks hooks) {
      serve(std::move(stream), std::move(protocol), tunnel, std::move(targetHost), targetPort, std::move(hooks));
    };
  }
  s.keepAliveInterval = sessionTimes.keepAliveInterval;
  s.keepAliveTimeout = sessionTimes.keepAliveTimeout;
  s.teardownBound = timings.teardownBound;
  s.stalledTarget = sessionTimes.stalledTarget;
  if (tunnel.TlsTermination == "client" || tunnel.TlsTermination == "client-tls") {
    // Stored certificates are loaded before the session starts, so they are at hand for its first
    // handshakes.
    if (certConfig) certConfig->manager->loadFromStorage(domain);
    // Runs while the listener already serves: the authority's validation
    // reaches this tunnel's own handshakes.
    s.onServing = [&ctx, config = certConfig, domain] {
      // A failure here is logged and does not end the session.
      auto managed = config ? config->manager->manageSync(ctx, {domain})
                            : std::expected<void, std::string>(std::unexpect, "no certificate manager");
      if (!managed) {
        support::log_line("Certificate manager failed at start-up");
        support::log_line(managed.error());
      }
    };
  }
  return runTunnelSession(ctx, std::move(s));
}

}  // namespace ferrovel
