#include "ferrovel/transport/relay.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrovel/core/dial_error.hpp"
#include "ferrovel/core/dns.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "ferrovel/tls/finisher.hpp"
#include "ferrovel/tls/server.hpp"
#include "ferrovel/tls/upstream_client.hpp"
#include "ferrovel/core/log.hpp"
#include "support/duration.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace ferrovel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ssh::error_code;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr RelayBuffers kBuffers{};

bool is_quiet(const error_code& ec) {
  return !ec || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return "tls: " + ec.message();
  return support::lower_first(ec.message());
}

// Ends one relay from outside (its session's teardown, the peer's close of
// the channel, a stalled target): cancels the dial in progress and closes
// the streams in use, so that every pending operation ends and the relay
// with it. Used on the relay's executor; stop() may be called from anywhere.
class RelayStop : public std::enable_shared_from_this<RelayStop> {
 public:
  explicit RelayStop(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void stop() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->stopHere(); });
  }

  void stopHere() {
    if (stopped_) return;
    stopped_ = true;
    dial_.emit(asio::cancellation_type::terminal);
    if (close_) close_();
  }

  bool stopped() const { return stopped_; }

  // The tunnel server closed the channel, or the SSH connection is gone.
  // What the visitor sent before is still delivered to the target: the
  // relay only stops waiting on the target once the visitor's side has been
  // copied in full (drained()), and the target's connection is closed in
  // order, so that nothing queued for it is lost.
  void peerClosed() {
    if (stopped_ || peerClosed_) return;
    peerClosed_ = true;
    if (drained_) endTarget();
  }
  void drained() {
    drained_ = true;
    if (peerClosed_ && !stopped_) endTarget();
  }

  // Puts in what ends the wait on the target (see EndingTarget).
  void attachEndTarget(std::function<void()> end) { endTarget_ = std::move(end); }

  // The slot of the dial (a stop cancels it).
  asio::cancellation_slot dialSlot() { return dial_.slot(); }

  // Puts in what closes the streams in use (see Closing); returns what was
  // there. A relay stopped already closes them at once.
  std::function<void()> attach(std::function<void()> close) {
    std::swap(close_, close);
    if (stopped_ && close_) close_();
    return close;
  }
  void restore(std::function<void()> close) { close_ = std::move(close); }

 private:
  void endTarget() {
    if (endTarget_) std::exchange(endTarget_, nullptr)();
  }

  asio::any_io_executor ex_;
  asio::cancellation_signal dial_;
  std::function<void()> close_;
  std::function<void()> endTarget_;
  bool stopped_ = false;
  bool peerClosed_ = false;
  bool drained_ = false;
};

// A stopped relay resets its target connection: a plain close would leave
// the system delivering what is still queued for a target that may never
// take it (no FIN goes out before it), and the target would not learn of
// the end.
template <typename Upstream>
void abortUpstream(Upstream& up) {
  error_code ignored;
  auto& sock = up.lowest_layer();
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

// Attaches what closes the relay's streams for as long as it lives, then
// puts back what was there before: declared after the streams it closes, so
// it is gone before they are.
class Closing {
 public:
  Closing(RelayStop& stop, std::function<void()> close) : stop_(stop), previous_(stop_.attach(std::move(close))) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() { stop_.restore(std::move(previous_)); }

 private:
  RelayStop& stop_;
  std::function<void()> previous_;
};

// Watches the writes into the target: one that has taken nothing for the
// limit means a target that stopped reading, and the relay is stopped. The
// timer runs only while writes go on (armed by the first one, re-armed
// while one is pending), so an idle connection costs nothing.
class StallWatch {
 public:
  StallWatch(asio::any_io_executor ex, std::chrono::nanoseconds limit, std::string target,
             std::shared_ptr<RelayStop> stop)
      : state_(limit > std::chrono::nanoseconds::zero()
                   ? std::make_shared<State>(std::move(ex), limit, std::move(target), std::move(stop))
                   : nullptr) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch() {
    if (state_) state_->timer.cancel();
  }

  void writing() {
    if (!state_) return;
    state_->since = std::chrono::steady_clock::now();
    if (!state_->armed) arm(state_, state_->limit);
  }
  void written() {
    if (state_) state_->since.reset();
  }

 private:
  struct State {
    State(asio::any_io_executor ex, std::chrono::nanoseconds l, std::string t, std::shared_ptr<RelayStop> s)
        : timer(std::move(ex)), limit(l), target(std::move(t)), stop(std::move(s)) {}
    asio::steady_timer timer;
    std::chrono::nanoseconds limit;
    std::string target;
    std::shared_ptr<RelayStop> stop;
    std::optional<std::chrono::steady_clock::time_point> since;  // the pending write's start
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& st, std::chrono::nanoseconds after) {
    st->armed = true;
    st->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(after));
    st->timer.async_wait([st](const error_code& ec) {
      st->armed = false;
      if (ec || !st->since || st->stop->stopped()) return;
      const auto waited = std::chrono::steady_clock::now() - *st->since;
      if (waited < st->limit) return arm(st, st->limit - waited);
      support::logf("relay to {}: the target took no data for {}; connection closed", st->target,
                    support::format_duration(st->limit));
      st->stop->stopHere();
    });
  }

  std::shared_ptr<State> state_;
};

// Copies from one stream into the other until the reading side ends. The
// result is the first error other than a clean end of stream. Writes into
// the target are watched (watch), writes into the visitor are not.
//
// A plain socket with room takes the bytes at once: they are written
// directly, and only what it does not take goes through an asynchronous
// write (a request costs no trip through the scheduler for its write).
template <typename From, typename To>
awaitable<error_code> copy_stream(From& from, To& to, StallWatch* watch) {
  constexpr bool direct = std::is_same_v<To, tcp::socket>;
  if constexpr (direct) {
    // Asynchronous operations are not affected by this.
    error_code ignored;
    to.non_blocking(true, ignored);
  }
  std::size_t cap = kBuffers.initial;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), cap), use_tuple);
    std::size_t taken = 0;
    if constexpr (direct) {
      if (n > 0) {
        error_code wec;
        taken = to.write_some(asio::buffer(buf.get(), n), wec);
        if (wec && wec != asio::error::would_block && wec != asio::error::try_again) co_return wec;
      }
    }
    if (n > taken) {
      if (watch) {
        // Piece by piece, so that a target that reads slowly still shows
        // progress.
        for (std::size_t done = taken; done < n;) {
          watch->writing();
          auto [wec, wn] = co_await to.async_write_some(asio::buffer(buf.get() + done, n - done), use_tuple);
          watch->written();
          if (wec) co_return wec;
          done += wn;
        }
      } else {
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get() + taken, n - taken), use_tuple);
        if (wec) co_return wec;
      }
    }
    if (ec) co_return (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ? error_code{} : ec;
    if (n == cap && cap < kBuffers.maximum) {
      cap = std::min(cap * 4, kBuffers.maximum);
      buf = std::make_unique_for_overwrite<char[]>(cap);
    } else if (cap > kBuffers.initial && n <= kBuffers.initial / 4) {
      // The bulk is over (small pieces again): a connection that stays open
      // does not keep a large buffer.
      cap = kBuffers.initial;
      buf = std::make_unique_for_overwrite<char[]>(cap);
    }
  }
}

template <typename Visitor, typename Upstream>
awaitable<void> inbound(Visitor& visitor, Upstream& up, tls::Finisher<Upstream>& upEnd, StallWatch& watch,
                        RelayStop& stop) {
  auto ec = co_await copy_stream(visitor, up, &watch);
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  upEnd.close_write();
  stop.drained();
}

// The visitor is closed at once when the target's side ends (TLS: after its
// close-notify).
template <typename Visitor>
awaitable<void> closeVisitor(tls::Finisher<Visitor>& end) {
  end.close_write();
  co_await end.finish();
  end.cut();
}

template <typename Visitor, typename Upstream>
awaitable<void> outbound(Visitor& visitor, Upstream& up, tls::Finisher<Visitor>& visitorEnd) {
  auto ec = co_await copy_stream(up, visitor, static_cast<StallWatch*>(nullptr));
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  co_await closeVisitor(visitorEnd);
}

template <typename Visitor, typename Upstream>
awaitable<void> relay_both(Visitor& visitor, Upstream& up, tls::Finisher<Visitor>& visitorEnd, RelayStop& stop,
                           StallWatch& watch) {
  using namespace asio::experimental::awaitable_operators;
  tls::Finisher<Upstream> upEnd(up);
  Closing closing(stop, [&visitorEnd, &up] {
    visitorEnd.cut();
    abortUpstream(up);
  });
  // After the tunnel server's close, once the visitor's bytes are all with
  // the target: the read from the target is cancelled (the visitor can no
  // longer be written to), and the target's connection ends in order below.
  stop.attachEndTarget([&up] {
    error_code ignored;
    up.lowest_layer().cancel(ignored);
  });
  co_await (inbound(visitor, up, upEnd, watch, stop) && outbound(visitor, up, visitorEnd));
  stop.attachEndTarget(nullptr);
  co_await upEnd.finish();
  upEnd.close();
}

// The relay itself, on the visitor stream's executor: dials host:port (TLS
// for "https://"), relays until both directions are done and closes both
// sides. The visitor is a channel or TLS over a channel (handshake done).
template <typename Visitor>
awaitable<void> relayTo(Visitor& visitor, std::string host, std::int64_t port, std::shared_ptr<RelayStop> stop,
                        std::chrono::nanoseconds stalledTarget) {
  auto ex = co_await asio::this_coro::executor;
  tls::Finisher<Visitor> visitorEnd(visitor);
  Closing closingVisitor(*stop, [&visitorEnd] { visitorEnd.cut(); });
  // The tunnel server's close of the channel (or the loss of the
  // connection) may come while the relay waits on the target alone: the
  // relay then ends once the visitor's bytes are delivered (see
  // RelayStop::peerClosed). The wait ends with the channel.
  visitor.lowest_layer().async_wait_peer_close([stop](const error_code& ec) {
    if (ec != asio::error::operation_aborted) stop->peerClosed();
  });
  if (stop->stopped()) co_return;

  const bool useTls = host.starts_with("https://");
  if (useTls) host.erase(0, 8);
  const std::string target = host + ":" + std::to_string(port);
  // The dial is a task of its own, so that a stop can cancel it.
  auto [dialFailure, dialled] = co_await asio::co_spawn(
      ex,
      [](std::string h, std::int64_t p) -> awaitable<std::pair<std::optional<tcp::socket>, std::string>> {
        auto r = co_await dialTcp(std::move(h), p);
        if (!r) co_return std::pair(std::optional<tcp::socket>(), std::move(r.error()));
        co_return std::pair(std::optional<tcp::socket>(std::move(*r)), std::string());
      }(host, port),
      asio::bind_cancellation_slot(stop->dialSlot(), use_tuple));
  if (dialFailure) {
    logException("dial", dialFailure);
  } else if (!dialled.first && !stop->stopped()) {
    support::log_line(dialled.second);
  }
  if (dialFailure || !dialled.first || stop->stopped()) {
    co_await closeVisitor(visitorEnd);
    co_return;
  }
  tcp::socket sock = std::move(*dialled.first);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  StallWatch watch(ex, stalledTarget, target, stop);

  if (!useTls) {
    co_await relay_both(visitor, sock, visitorEnd, *stop, watch);
    co_return;
  }

  asio::ssl::stream<tcp::socket> stream(std::move(sock), tls::upstreamContext());
  tls::prepareUpstream(stream, host);
  {
    Closing closingHandshake(*stop, [&visitorEnd, &stream] {
      visitorEnd.cut();
      abortUpstream(stream);
    });
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec || stop->stopped()) {
      if (!stop->stopped()) support::log_line(error_text(hec));
      stream.next_layer().close(ignored);
      co_await closeVisitor(visitorEnd);
      co_return;
    }
  }
  co_await relay_both(visitor, stream, visitorEnd, *stop, watch);
}

// Joins the relay to its session's group, with the hook that stops it.
// Null when the group refuses it (the session is being torn down).
std::optional<std::unique_ptr<RelayGroup::Membership>> joinGroup(const RelaySettings& settings,
                                                                  const std::shared_ptr<RelayStop>& stop) {
  if (!settings.group) return std::unique_ptr<RelayGroup::Membership>();
  auto member = settings.group->join([stop] { stop->stop(); });
  if (!member) return std::nullopt;
  return member;
}

}  // namespace

awaitable<std::expected<tcp::socket, std::string>> dialTcp(std::string host, std::int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  // A terminal cancellation ends the dial (its pending connect and every
  // later attempt); the error says so.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancelled = [](const asio::cancellation_state& st) { return st.cancelled() != asio::cancellation_type::none; };
  const std::string addr = host + ":" + std::to_string(port);
  std::vector<tcp::endpoint> endpoints;
  error_code literal;
  const auto ip = asio::ip::make_address(host, literal);
  if (!literal) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));  // an address needs no lookup
  } else {
    // Through the process-wide DNS server when there is one.
    using Resolved = std::expected<std::vector<tcp::endpoint>, std::string>;
    auto results = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Resolved)>(
        [&](auto handler) {
          dns::resolveAsync(ex, host, static_cast<std::uint16_t>(port),
                            [h = std::make_shared<decltype(handler)>(std::move(handler))](Resolved r) mutable {
                              (*h)(std::move(r));
                            });
        },
        asio::use_awaitable);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(dialCanceledError(addr));
    if (!results) co_return std::unexpected("dial tcp: " + results.error());
    endpoints = std::move(*results);
  }
  // Each address in turn; the error reported is the last real one (a socket
  // that cannot even be created, say for want of descriptors, is named as
  // such).
  tcp::socket sock(ex);
  std::string failure = "dial tcp " + addr + ": connect: no address";
  for (const auto& endpoint : endpoints) {
    error_code ec;
    sock.close(ec);
    sock.open(endpoint.protocol(), ec);
    if (ec) {
      failure = "dial tcp " + addr + ": socket: " + support::lower_first(ec.message());
      continue;
    }
    auto [cec] = co_await sock.async_connect(endpoint, use_tuple);
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      sock.close(ec);
      co_return std::unexpected(dialCanceledError(addr));
    }
    if (!cec) co_return std::move(sock);
    failure = dialConnectError(addr, cec);
  }
  error_code ignored;
  sock.close(ignored);
  co_return std::unexpected(std::move(failure));
}

void handleTcpConnection(ssh::Channel conn, std::string host, std::int64_t port, std::function<void()> done,
                         RelaySettings settings) {
  auto ex = conn.get_executor();
  auto stop = std::make_shared<RelayStop>(ex);
  auto member = joinGroup(settings, stop);
  if (!member) {
    conn.close();
    if (done) done();
    return;
  }
  asio::co_spawn(
      ex,
      [](ssh::Channel c, std::string h, std::int64_t p, std::shared_ptr<RelayStop> s, std::chrono::nanoseconds stall,
         std::unique_ptr<RelayGroup::Membership>) -> awaitable<void> {
        co_await relayTo(c, std::move(h), p, std::move(s), stall);
      }(std::move(conn), std::move(host), port, std::move(stop), settings.stalledTarget, std::move(*member)),
      [done = std::move(done)](std::exception_ptr e) {
        logException("relay", e);
        if (done) done();
      });
}

void ProxyTcp(ssh::Channel conn, std::string host, std::int64_t port, bool tlsTermination,
              std::shared_ptr<CertConfig> certConfig, RelaySettings settings) {
  if (!tlsTermination) {
    handleTcpConnection(std::move(conn), std::move(host), port, {}, std::move(settings));
    return;
  }
  if (!certConfig) {
    support::log_line("TLS handshake failed: no certificate manager");
    conn.close();
    return;
  }
  auto ex = conn.get_executor();
  auto stop = std::make_shared<RelayStop>(ex);
  auto member = joinGroup(settings, stop);
  if (!member) {
    conn.close();
    return;
  }
  // Client-side TLS termination: the handshake with the visitor, then the
  // relay of the decrypted stream. A handshake that negotiated "acme-tls/1"
  // was the authority's validation, answered during the handshake: nothing
  // is dialled.
  asio::co_spawn(
      ex,
      [](ssh::Channel c, std::string h, std::int64_t p, std::shared_ptr<CertConfig> config,
         std::shared_ptr<RelayStop> s, std::chrono::nanoseconds stall,
         std::unique_ptr<RelayGroup::Membership>) -> awaitable<void> {
        asio::ssl::stream<ssh::Channel> visitor(std::move(c), config->clientTls->context());
        std::optional<std::expected<std::string, std::string>> protocol;
        {
          Closing closing(*s, [&visitor] { visitor.next_layer().close(); });
          protocol = co_await tls::serverHandshake(visitor, config->handshakeTimeout);
        }
        if (!*protocol) {
          if (!s->stopped()) support::log_line("TLS handshake failed: " + protocol->error());
          visitor.next_layer().close();
          co_return;
        }
        if (**protocol == tls::kAcmeTlsProtocol || s->stopped()) {
          visitor.next_layer().close();
          co_return;
        }
        co_await relayTo(visitor, std::move(h), p, std::move(s), stall);
      }(std::move(conn), std::move(host), port, std::move(certConfig), std::move(stop), settings.stalledTarget,
        std::move(*member)),
      [](std::exception_ptr e) { logException("relay", e); });
}

}  // namespace ferrovel
