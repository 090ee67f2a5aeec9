// One tunnel session (BoreTunnel) and the host-key trust decision that every
// session's handshake asks for.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <libssh/libssh.h>

#include "ferrovel/control/client.hpp"
#include "ferrovel/http/static/file_server.hpp"
#include "ferrovel/core/data_plane.hpp"
#include "ferrovel/ssh/session.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "ferrovel/transport/relay.hpp"
#include "support/log.hpp"

namespace ferrovel {

// --- host-key trust -----------------------------------------------------------

std::optional<PublicKey> Client::expectedHostKey(const HostKeyMap& keys, const std::string& hostName) const {
  if (auto k = pinnedHostKey(keys, hostName)) return k;
  return pinnedHostKey(keys, server);
}

std::expected<void, Error> Client::hostKeyCallback(const std::string& hostName, const std::string& /*remoteAddr*/,
                                                  const PublicKey& key) {
  std::lock_guard lock(*hostKeysMutex);
  if (auto known = expectedHostKey(knownHostKeys, hostName); known && *known == key) return {};
  support::log_line("SSH host key for " + hostName + " not pinned or changed, re-fetching from API");
  auto fetched = fetchServerHostKey(server, serverKeyGetter ? serverKeyGetter : serverKeyGetterFor(httpClient));
  for (auto& [host, k] : fetched) knownHostKeys[host] = k;
  if (auto confirmed = expectedHostKey(fetched, hostName); confirmed && *confirmed == key) {
    support::log_line("SSH host key for " + hostName + " confirmed via API");
    return {};
  }
  return std::unexpected(Error{"SSH host key for " + hostName + " does not match the key published by " + server +
                               ". Refusing to connect (possible MITM)"});
}

ServerKeyGetter serverKeyGetterFor(std::shared_ptr<HttpClient> http) {
  return [http](const std::string& url) -> std::expected<ServerKeyReply, std::string> {
    if (!http) return std::unexpected("Get \"" + url + "\": no HTTP client");
    int status = 0;
    HttpCallbacks cb;
    cb.on_head = [&status](const HttpResponse& head) {
      status = head.status;
      return true;
    };
    auto res = http->send(HttpRequest{"GET", url, {}, ""}, nullptr, cb);
    if (!res) {
      if (res.error().after_head) return ServerKeyReply{status, "", true};
      return std::unexpected(res.error().message);
    }
    return ServerKeyReply{res->status, std::move(res->body), false};
  };
}

namespace {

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

// Runs fn with a callback and waits for the callback's value.
template <typename T, typename Start>
T await(Start start) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  return f.get();
}

// Serves forwarded channels until accepting fails.
struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  std::shared_ptr<ssh::Session> session;
  std::function<void(ssh::Channel)> serve;
  std::function<void()> on_end;

  void next() {
    session->async_accept([self = shared_from_this()](ssh::error_code ec, ssh::Channel ch) {
      if (ec) {
        if (self->on_end) self->on_end();
        return;
      }
      self->serve(std::move(ch));
      self->next();
    });
  }
};

// The connection-lost signal: closed once, by the keep-alive task.
struct LostSignal {
  std::atomic<bool> lost{false};
  Context wake;
  explicit LostSignal(Context w) : wake(std::move(w)) {}
  void close() {
    lost = true;
    wake.cancel();
  }
};

}  // namespace

// Closes the connection at once, then (on the closing task) disconnects the
// SSH client, which also drops its remote listener.
static void teardownSession(const std::shared_ptr<ssh::Session>& session, const std::string& domain,
                            std::chrono::nanoseconds limit) {
  teardownTunnel([session] { session->close(); },
                 [session] {
                   auto done = std::make_shared<std::promise<void>>();
                   auto f = done->get_future();
                   session->async_shutdown([done] { done->set_value(); });
                   f.wait();
                 },
                 {}, domain, limit);
}

std::expected<void, Error> Client::BoreTunnel(const Context& ctx, Tunnel tunnel) {
  support::log_line("Ferrovel " + tunnel.Domain);

  auto key = ssh::parsePrivateKey(tunnel.TunnelPrivateKey);
  if (!key) return std::unexpected(Error{"Unable to parse private key: " + key.error()});

  const std::string dialAddr = fmt::format("{}:{}", tunnel.ServerAddress, tunnel.ServerPort);
  ssh::ConnectSettings cs;
  cs.host = tunnel.ServerAddress;
  cs.port = static_cast<std::uint16_t>(tunnel.ServerPort);
  cs.user = tunnel.Username;
  cs.key = *key;
  cs.dial_timeout = sessionTimes.dialTimeout;
  cs.handshake_timeout = sessionTimes.handshakeTimeout;
  {
    std::lock_guard lock(*hostKeysMutex);
    if (auto known = expectedHostKey(knownHostKeys, dialAddr)) cs.host_key_algorithms = join(hostKeyAlgorithmsFor(*known), ",");
  }
  cs.verify_host_key = [this, dialAddr](ssh_key_struct* presented) -> std::optional<std::string> {
    auto pk = publicKeyOf(presented);
    if (!pk) return "ssh: cannot read the server's host key";
    auto trusted = hostKeyCallback(dialAddr, dialAddr, *pk);
    if (!trusted) return trusted.error().message;
    return std::nullopt;
  };

  auto sess = ssh::Session::create(dataPlane());
  // Cancelling the context ends a dial or handshake in progress at once.
  auto cancelHook = ctx.on_cancel([sess] { sess->close(); });

  auto connectError = await<std::optional<ssh::ConnectError>>(
      [&](auto done) { sess->async_connect(std::move(cs), std::move(done)); });
  if (connectError) {
    sess->async_shutdown({});
    if (connectError->stage == ssh::ConnectError::Stage::dial) {
      return std::unexpected(Error{"Failed to dial: " + connectError->message, Error::Kind::dial});
    }
    return std::unexpected(Error{"SSH handshake failed: " + connectError->message, Error::Kind::handshake});
  }

  // The connection-lost signal and the keep-alive task.
  const Context serving = ctx.child();
  auto lost = std::make_shared<LostSignal>(serving);
  const Context keepAliveCtx = ctx.child();
  auto probeNow = std::make_shared<std::atomic<bool>>(false);
  const std::string domain = tunnel.Domain;
  const auto interval = sessionTimes.keepAliveInterval;
  const auto answerLimit = sessionTimes.keepAliveTimeout;
  std::thread keepAlive([&, sess, lost, keepAliveCtx] {
    for (;;) {
      // A tick, or at once when the accept loop saw the connection end.
      keepAliveCtx.wait_until(std::chrono::steady_clock::now() + interval, [&] { return probeNow->load(); });
      if (keepAliveCtx.cancelled()) return;
      *probeNow = false;
      struct Outcome {
        std::mutex mu;
        std::optional<std::optional<std::string>> value;
      };
      auto outcome = std::make_shared<Outcome>();
      sess->async_keepalive([outcome, keepAliveCtx](std::optional<std::string> err) {
        {
          std::lock_guard lock(outcome->mu);
          outcome->value = std::move(err);
        }
        keepAliveCtx.notify();
      });
      const bool answered = keepAliveCtx.wait_until(std::chrono::steady_clock::now() + answerLimit, [&] {
        std::lock_guard lock(outcome->mu);
        return outcome->value.has_value();
      });
      if (keepAliveCtx.cancelled()) return;
      if (!answered) {
        support::log_line("SSH keep-alive timed out for " + domain);
        lost->close();
        return;
      }
      std::optional<std::string> err;
      {
        std::lock_guard lock(outcome->mu);
        err = *outcome->value;
      }
      if (err) {
        support::log_line("SSH keep-alive failed for " + domain + ": " + *err);
        lost->close();
        return;
      }
    }
  });
  auto stopKeepAlive = [&] {
    keepAliveCtx.cancel();
    if (keepAlive.joinable()) keepAlive.join();
  };

  // The remote listener.
  const std::string bindAddr = tunnel.AllowExternalTcp ? "0.0.0.0" : "127.0.0.1";
  auto forwardError = await<std::optional<std::string>>([&](auto done) {
    sess->async_listen_forward(bindAddr, static_cast<int>(tunnel.TunnelPort), std::move(done));
  });
  if (forwardError) {
    stopKeepAlive();
    sess->close();
    sess->async_shutdown({});
    return std::unexpected(
        Error{fmt::format("Unable to register tcp forward for {}:{} {}", bindAddr, tunnel.TunnelPort, *forwardError)});
  }

  // From here on every way out tears the session down.
  struct Teardown {
    std::function<void()> fn;
    ~Teardown() { fn(); }
  };
  Teardown teardown{[&] {
    stopKeepAlive();
    teardownSession(sess, domain, timings.teardownBound);
  }};

  // The target.
  std::string targetHost = tunnel.ClientAddress;
  std::int64_t targetPort = tunnel.ClientPort;
  // A directory gets a private file server on the loopback interface; it is
  // stopped (declared after the teardown, so destroyed first) before the
  // session is torn down.
  std::unique_ptr<FileServer> fileServer;
  if (!tunnel.ServeDir.empty()) {
    auto started = FileServer::start(dataPlane().get_executor(), tunnel.ServeDir);
    if (!started) return std::unexpected(Error{"Failed to start file server: " + started.error()});
    fileServer = std::move(*started);
    support::log_line(fmt::format("Serving {} from {} on :{}", domain, tunnel.ServeDir, fileServer->port()));
    targetHost = "127.0.0.1";
    targetPort = fileServer->port();
  }

  // Serving, by mode.
  auto loop = std::make_shared<AcceptLoop>();
  loop->session = sess;
  loop->on_end = [probeNow, keepAliveCtx] {
    // The connection is gone (or being closed): let the keep-alive find out
    // now rather than at its next tick.
    *probeNow = true;
    keepAliveCtx.notify();
  };
  if (tunnel.TlsTermination == "client") {
    // The TLS listener of the HTTPS request proxy: each forwarded channel's
    // handshake (certificate by SNI, "h2" or HTTP/1.1), then the HTTP server.
    auto config = certConfig;
    auto serveHttps = httpsServer;
    if (!serveHttps)
      support::log_line("Tunnel " + domain +
                        ": HTTPS request proxy (tls_termination \"client\") is not available in this build; "
                        "forwarded connections are closed after the TLS handshake");
    loop->serve = [config, serveHttps, tunnel, targetHost, targetPort](ssh::Channel ch) {
      if (!config) {
        ch.close();
        return;
      }
      auto ex = ch.get_executor();
      boost::asio::co_spawn(
          ex,
          [](ssh::Channel c, std::shared_ptr<CertConfig> cfg, HttpsServer serve, Tunnel t, std::string host,
             std::int64_t port) -> boost::asio::awaitable<void> {
            auto stream = std::make_unique<tls::TlsChannel>(std::move(c), cfg->client->context());
            auto protocol = co_await tls::serverHandshake(*stream, cfg->handshakeTimeout);
            if (!protocol) {
              support::log_line("http: TLS handshake error from " + stream->next_layer().originator() + ":" +
                                std::to_string(stream->next_layer().originator_port()) + ": " + protocol.error());
              stream->next_layer().close();
              co_return;
            }
            // The authority's validation carries no request.
            if (*protocol == tls::kAcmeTlsProtocol || !serve) {
              stream->next_layer().close();
              co_return;
            }
            serve(std::move(stream), *protocol, t, host, port);
          }(std::move(ch), config, serveHttps, tunnel, targetHost, targetPort),
          boost::asio::detached);
    };
  } else {
    const bool tls = tunnel.TlsTermination == "client-tls";
    auto config = certConfig;
    loop->serve = [targetHost, targetPort, tls, config](ssh::Channel ch) {
      ProxyTcp(std::move(ch), targetHost, targetPort, tls, config);
    };
  }
  loop->next();

  if (tunnel.TlsTermination == "client" || tunnel.TlsTermination == "client-tls") {
    // Runs while the listener already serves: the authority's validation
    // reaches this tunnel's own handshakes.
    auto managed = certConfig ? certConfig->manager->manageSync(ctx, {domain})
                              : std::expected<void, std::string>(std::unexpect, "no certificate manager");
    if (!managed) {
      support::log_line("Certificate manager failed at start-up");
      support::log_line(managed.error());
    }
  }

  // Until the connection is lost or the context is cancelled.
  while (!serving.cancelled()) serving.sleep_for(std::chrono::hours(1));
  if (lost->lost && !ctx.cancelled()) return std::unexpected(Error{"SSH connection lost for " + domain});
  return {};
}

}  // namespace ferrovel
