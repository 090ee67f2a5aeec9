#include "ferrovel/transport/relay.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include "ferrovel/tls/upstream_client.hpp"
#include "support/log.hpp"

namespace ferrovel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ssh::error_code;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr RelayBuffers kBuffers{};

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool is_quiet(const error_code& ec) {
  return !ec || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return "tls: " + ec.message();
  return lower_first(ec.message());
}

// Copies from one stream into the other until the reading side ends. The
// result is the first error other than a clean end of stream.
template <typename From, typename To>
awaitable<error_code> copy_stream(From& from, To& to) {
  std::size_t cap = kBuffers.initial;
  auto buf = std::make_unique<char[]>(cap);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), cap), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), n), use_tuple);
      if (wec) co_return wec;
    }
    if (ec) co_return (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ? error_code{} : ec;
    if (n == cap && cap < kBuffers.maximum) {
      cap = std::min(cap * 4, kBuffers.maximum);
      buf = std::make_unique<char[]>(cap);
    }
  }
}

// Ends the write side of a plain TCP upstream (FIN).
struct TcpUpstream {
  tcp::socket& sock;
  tcp::socket& lowest() { return sock; }
  tcp::socket& stream() { return sock; }
  void close_write() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }
  awaitable<void> finish() { co_return; }
};

// Ends the write side of a TLS upstream with a close-notify alert while
// leaving its read side open for the answer. OpenSSL would otherwise wait for
// the peer's own alert (and read on its own behalf, racing the relay's reads),
// so the shutdown runs as if the peer's alert were already in, and the flag
// is cleared again as soon as the alert is queued: reads go on as before.
struct TlsUpstream {
  asio::ssl::stream<tcp::socket>& tls;
  asio::steady_timer done_wait;
  bool shutting = false;
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);

  explicit TlsUpstream(asio::ssl::stream<tcp::socket>& t) : tls(t), done_wait(t.get_executor()) {
    done_wait.expires_at(asio::steady_timer::time_point::max());
  }
  tcp::socket& lowest() { return tls.next_layer(); }
  asio::ssl::stream<tcp::socket>& stream() { return tls; }
  void close_write() {
    if (shutting) return;
    shutting = true;
    SSL* ssl = tls.native_handle();
    const int before = SSL_get_shutdown(ssl);
    SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
    tls.async_shutdown([finished = finished, timer = &done_wait](error_code) {
      *finished = true;
      timer->cancel();
    });
    // The alert is in the output by now (the first step of the operation ran
    // inside the call); only its write to the socket is still pending.
    SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
  }
  awaitable<void> finish() {
    if (!shutting || *finished) co_return;
    error_code ignored;
    tls.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    co_await done_wait.async_wait(use_tuple);
  }
};

template <typename Upstream>
awaitable<void> inbound(ssh::Channel& conn, Upstream& up) {
  auto ec = co_await copy_stream(conn, up.stream());
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  up.close_write();
}

template <typename Upstream>
awaitable<void> outbound(ssh::Channel& conn, Upstream& up) {
  auto ec = co_await copy_stream(up.stream(), conn);
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  conn.close();
}

template <typename Upstream>
awaitable<void> relay_both(ssh::Channel& conn, Upstream& up) {
  using namespace asio::experimental::awaitable_operators;
  co_await (inbound(conn, up) && outbound(conn, up));
  co_await up.finish();
  error_code ignored;
  up.lowest().close(ignored);
}

awaitable<void> relay(ssh::Channel conn, std::string host, std::int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  const bool tls = host.starts_with("https://");
  if (tls) host.erase(0, 8);
  const std::string addr = host + ":" + std::to_string(port);

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (rec) {
    support::log_line("dial tcp: lookup " + host + ": " + lower_first(rec.message()));
    conn.close();
    co_return;
  }
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, results, use_tuple);
  if (cec) {
    support::log_line("dial tcp " + addr + ": connect: " + lower_first(cec.message()));
    conn.close();
    co_return;
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);

  if (!tls) {
    TcpUpstream up{sock};
    co_await relay_both(conn, up);
    co_return;
  }

  asio::ssl::stream<tcp::socket> stream(std::move(sock), tls::upstreamContext());
  tls::prepareUpstream(stream, host);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) {
    support::log_line(error_text(hec));
    stream.next_layer().close(ignored);
    conn.close();
    co_return;
  }
  TlsUpstream up(stream);
  co_await relay_both(conn, up);
}

}  // namespace

void handleTcpConnection(ssh::Channel conn, std::string host, std::int64_t port, std::function<void()> done) {
  auto ex = conn.get_executor();
  asio::co_spawn(ex, relay(std::move(conn), std::move(host), port),
                 [done = std::move(done)](std::exception_ptr) {
                   if (done) done();
                 });
}

void ProxyTcp(ssh::Channel conn, std::string host, std::int64_t port, bool tlsTermination,
              std::shared_ptr<CertConfig> certConfig) {
  (void)certConfig;
  if (tlsTermination) {
    // Client-side TLS termination needs the certificate manager, which this
    // build does not have yet: the visitor is turned away.
    support::log_line("TLS handshake failed: client-side TLS termination is not available in this build");
    conn.close();
    return;
  }
  handleTcpConnection(std::move(conn), std::move(host), port);
}

}  // namespace ferrovel
