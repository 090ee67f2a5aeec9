#include "ferrovel/transport/tunnel_session.hpp"

#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrovel/core/data_plane.hpp"
#include "ferrovel/core/log.hpp"
#include "ferrovel/http/static/file_server.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "ferrovel/transport/relay.hpp"
#include "ferrovel/transport/relay_group.hpp"
#include "support/log.hpp"
#include "support/quote.hpp"

namespace ferrovel {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The tasks of one serving session, all on the SSH session's strand: the
// keep-alive and the accept loop, which hands each forwarded channel to its
// relay (on the channel's strand, a member of the session's relay group).
// Ends (ended()) when the connection is lost or stop() is called.
class SessionTasks : public std::enable_shared_from_this<SessionTasks> {
 public:
  using Serve = std::function<void(ssh::Channel channel)>;

  SessionTasks(std::shared_ptr<ssh::Session> session, std::shared_ptr<RelayGroup> relays,
               const TunnelSessionSettings& settings, Serve serve)
      : session_(std::move(session)),
        relays_(std::move(relays)),
        strand_(session_->get_executor()),
        domain_(settings.domain),
        interval_(settings.keepAliveInterval),
        answerLimit_(settings.keepAliveTimeout),
        serve_(std::move(serve)),
        intervalTimer_(strand_),
        answerTimer_(strand_),
        drained_(strand_) {}

  // Starts the keep-alive and the accept loop.
  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->spawn("keep-alive", self->keepAlive());
      self->spawn("accept loop", self->acceptLoop());
    });
  }

  // Ends the session's serving (from any thread).
  void stop() {
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

  std::future<void> ended() { return ended_.get_future(); }
  // Whether it ended because the connection was lost (after ended()).
  bool lost() const { return lost_; }

  // The one place of teardown (teardownTunnel): cancels every task (the keep-alive's timers;
  // every relay is stopped; shutting the connection down ends the accept and
  // every channel's pending operation), waits for the tasks and the relays
  // at most `bound` in all, then closes the SSH client.
  awaitable<void> teardownTunnel(std::chrono::nanoseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    stopping_ = true;
    intervalTimer_.cancel();
    answerTimer_.cancel();
    relays_->stopAll();
    session_->close();
    bool inTime = true;
    if (running_ > 0) {
      drained_.expires_at(deadline);
      auto [ec] = co_await drained_.async_wait(use_tuple);
      inTime = ec == asio::error::operation_aborted;
    }
    if (inTime) inTime = co_await relays_->drain(deadline - std::chrono::steady_clock::now());
    if (!inTime) support::logf("tunnel {}: teardown blocked on a dead connection; reconnecting anyway", domain_);
    co_await session_->async_shutdown(asio::use_awaitable);
  }

 private:
  void spawn(const char* what, awaitable<void> task) {
    ++running_;
    asio::co_spawn(strand_, std::move(task), [self = shared_from_this(), what](std::exception_ptr e) {
      logException(what, e);
      self->taskDone();
    });
  }

  void taskDone() {
    if (--running_ == 0 && stopping_) drained_.cancel();
  }

  void end() {
    if (ended_set_) return;
    ended_set_ = true;
    ended_.set_value();
  }

  void lose() {
    lost_ = true;
    end();
  }

  awaitable<void> keepAlive() {
    for (;;) {
      if (!probeNow_) {
        intervalTimer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(interval_));
        co_await intervalTimer_.async_wait(use_tuple);
      }
      if (stopping_) co_return;
      probeNow_ = false;
      // The answer, or the timer first.
      auto answer = std::make_shared<std::optional<ssh::Session::Result>>();
      answerTimer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(answerLimit_));
      session_->async_keepalive([self = shared_from_this(), answer](ssh::Session::Result r) {
        *answer = std::move(r);
        self->answerTimer_.cancel();
      });
      co_await answerTimer_.async_wait(use_tuple);
      if (stopping_) co_return;
      if (!*answer) {
        support::log_line("SSH keep-alive timed out for " + domain_);
        lose();
        co_return;
      }
      if (!**answer) {
        support::log_line("SSH keep-alive failed for " + domain_ + ": " + (*answer)->error().message);
        lose();
        co_return;
      }
    }
  }

  // Serves forwarded channels until accepting fails. Every accept completes
  // through the strand's queue, so queued channels never nest the loop.
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, channel] = co_await session_->async_accept(use_tuple);
      if (ec) break;
      serve_(std::move(channel));
    }
    if (stopping_) co_return;
    // The connection is gone (or being closed): let the keep-alive find out
    // now rather than at its next tick.
    probeNow_ = true;
    intervalTimer_.cancel();
  }

  std::shared_ptr<ssh::Session> session_;
  std::shared_ptr<RelayGroup> relays_;
  asio::any_io_executor strand_;
  std::string domain_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds answerLimit_;
  Serve serve_;
  asio::steady_timer intervalTimer_;
  asio::steady_timer answerTimer_;
  asio::steady_timer drained_;
  int running_ = 0;  // keep-alive and accept loop still running
  bool stopping_ = false;
  bool probeNow_ = false;
  bool lost_ = false;
  bool ended_set_ = false;
  std::promise<void> ended_;
};

// The "client" mode's visitor: the TLS handshake (certificate by SNI, "h2"
// or HTTP/1.1), then the HTTPS server. The connection is a member of the
// session's relay group from the start, so the teardown ends it (handshake,
// requests and their upstream exchanges, upgraded relays) and waits for it.
awaitable<void> serveClientMode(ssh::Channel channel, std::shared_ptr<CertConfig> config, ServeHttps serve,
                                std::string host, std::int64_t port, std::shared_ptr<RelayGroup> relays) {
  auto stopper = std::make_shared<http::ConnectionStopper>(channel.get_executor());
  auto member = relays->join([stopper] { stopper->stop(); });
  if (!member) {
    channel.close();
    co_return;
  }
  auto stream = std::make_unique<tls::TlsChannel>(std::move(channel), config->client->context());
  std::expected<std::string, std::string> protocol;
  {
    // While the handshake runs, a stop closes the channel under it.
    stopper->attach([s = stream.get()] { s->next_layer().close(); });
    struct Detach {
      http::ConnectionStopper& stopper;
      ~Detach() { stopper.attach(nullptr); }
    } detach{*stopper};
    protocol = co_await tls::serverHandshake(*stream, config->handshakeTimeout);
  }
  if (!protocol) {
    if (!stopper->stopped()) {
      support::log_line("http: TLS handshake error from " + stream->next_layer().originator() + ":" +
                        std::to_string(stream->next_layer().originator_port()) + ": " + protocol.error());
    }
    stream->next_layer().close();
    co_return;
  }
  // The authority's validation carries no request.
  if (*protocol == tls::kAcmeTlsProtocol || !serve || stopper->stopped()) {
    stream->next_layer().close();
    co_return;
  }
  // The membership leaves with the connection's last handler.
  std::shared_ptr<RelayGroup::Membership> held(std::move(member));
  serve(std::move(stream), *protocol, std::move(host), port,
        http::ServeHooks{stopper, [held] {}});
}

// How each forwarded channel is served, by mode.
SessionTasks::Serve serverFor(const TunnelSessionSettings& s, const std::string& targetHost, std::int64_t targetPort,
                              const std::shared_ptr<RelayGroup>& relays) {
  if (s.tlsTermination == "client") {
    if (!s.serveHttps)
      support::log_line("Tunnel " + s.domain +
                        ": HTTPS request proxy (tls_termination \"client\") is not available in this build; "
                        "forwarded connections are closed after the TLS handshake");
    return [config = s.certConfig, serve = s.serveHttps, targetHost, targetPort, relays](ssh::Channel ch) {
      if (!config) {
        ch.close();
        return;
      }
      auto ex = ch.get_executor();
      asio::co_spawn(ex, serveClientMode(std::move(ch), config, serve, targetHost, targetPort, relays),
                     [](std::exception_ptr e) { logException("https", e); });
    };
  }
  const bool tls = s.tlsTermination == "client-tls";
  RelaySettings relay{relays, s.stalledTarget};
  return [targetHost, targetPort, tls, config = s.certConfig, relay](ssh::Channel ch) {
    ProxyTcp(std::move(ch), targetHost, targetPort, tls, config, relay);
  };
}

}  // namespace

std::expected<void, Error> runTunnelSession(const Context& ctx, TunnelSessionSettings s) {
  // What is stacked on the channels of a tunnel that ends TLS (handshakes,
  // record crypto, HTTP) runs on the stream plane's threads, beside the
  // session's SSH work; a raw relay stays on the session's thread, where a
  // hand-over between the two strands costs no wake-up.
  const bool endsTls = s.tlsTermination == "client" || s.tlsTermination == "client-tls";
  auto session = ssh::Session::create(
      dataPlane(), {}, endsTls ? ssh::Session::ChannelContexts([]() -> asio::io_context& { return streamPlane(); }) : nullptr);
  // Cancelling the context ends a dial or handshake in progress at once.
  auto cancelConnect = ctx.on_cancel([session] { session->close(); });

  // The host-key decision may wait on the network (a re-fetch of the
  // published key): it runs here, on the calling thread, which waits for
  // the connect anyway, and gives up when the connect ends first.
  asio::io_context control(1);
  s.connect.verify_executor = control.get_executor();
  std::optional<ssh::Session::Result> connectResult;
  session->async_connect(std::move(s.connect), asio::bind_executor(control, [&](ssh::Session::Result r) {
                           connectResult = std::move(r);
                         }));
  {
    auto waiting = asio::make_work_guard(control);
    while (!connectResult) control.run_one();
  }
  // The result was handed over from the session's strand, which may still
  // be inside that hand-over (waking this thread) and so still touching
  // `control`. Once a handler posted to the strand after it has run, it is
  // done, and `control` may go with this function.
  asio::post(session->get_executor(), asio::use_future).get();
  const auto& connected = *connectResult;
  if (!connected) {
    session->async_shutdown(asio::detached);
    const auto& e = connected.error();
    if (e.kind == Error::Kind::dial) return std::unexpected(Error{"Failed to dial: " + e.message, Error::Kind::dial});
    return std::unexpected(Error{"SSH handshake failed: " + e.message, Error::Kind::handshake});
  }

  auto listening = session->async_listen_forward(s.bindAddress, s.tunnelPort, asio::use_future).get();
  if (!listening) {
    session->close();
    session->async_shutdown(asio::detached);
    return std::unexpected(Error{fmt::format("Unable to register tcp forward for {}:{} {}", s.bindAddress, s.tunnelPort,
                                             listening.error().message)});
  }

  // A directory gets a private file server on the loopback interface; it
  // stops after the session's teardown.
  std::string targetHost = s.targetHost;
  std::int64_t targetPort = s.targetPort;
  std::unique_ptr<FileServer> fileServer;
  if (!s.serveDir.empty()) {
    auto started = FileServer::start(dataPlane().get_executor(), s.serveDir);
    if (!started) {
      session->close();
      session->async_shutdown(asio::use_future).wait();
      return std::unexpected(Error{"Failed to start file server: " + started.error()});
    }
    fileServer = std::move(*started);
    support::log_line(
        fmt::format("Serving {} from {} on :{}", s.domain, support::shown(s.serveDir), fileServer->port()));
    targetHost = "127.0.0.1";
    targetPort = fileServer->port();
  }

  auto relays = RelayGroup::create(session->get_executor());
  auto tasks = std::make_shared<SessionTasks>(session, relays, s, serverFor(s, targetHost, targetPort, relays));
  auto ended = tasks->ended();
  auto stopHook = ctx.on_cancel([tasks] { tasks->stop(); });
  tasks->start();
  if (s.onServing) s.onServing();

  // Until the connection is lost or the context is cancelled.
  ended.wait();
  asio::co_spawn(session->get_executor(), tasks->teardownTunnel(s.teardownBound), asio::use_future).get();
  if (tasks->lost() && !ctx.cancelled()) return std::unexpected(Error{"SSH connection lost for " + s.domain});
  return {};
}

}  // namespace ferrovel
