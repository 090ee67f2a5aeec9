#include "ferrovel/tls_proxy.hpp"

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

#include "ferrovel/core/dns.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "ferrovel/tls/server.hpp"
#include "platform/tls_roots.hpp"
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

// The client TLS settings for "https://" upstreams: the library's defaults,
// peers verified against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR name them instead when set). Roots that cannot be loaded are
// simply missing: their peers then fail verification.
asio::ssl::context& upstreamTls() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    (void)platform::load_system_roots(SSL_CTX_get_cert_store(c->native_handle()));
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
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

// A visitor whose TLS ends here: the TLS stream over its channel, and
// whether its closing (see closeVisitor) has finished.
struct TlsVisitor {
  using executor_type = asio::ssl::stream<ssh::Channel>::executor_type;
  asio::ssl::stream<ssh::Channel> tls;
  bool closing = false;
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

  TlsVisitor(ssh::Channel conn, asio::ssl::context& ctx) : tls(std::move(conn), ctx) {}
  executor_type get_executor() { return tls.get_executor(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return tls.async_read_some(b, std::forward<Token>(t));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return tls.async_write_some(b, std::forward<Token>(t));
  }
};

// Ends a visitor's connection completely. A TLS visitor first gets a
// close-notify alert (written as if the visitor's own alert were in, so
// OpenSSL does not wait for it); its channel is closed once the alert is out.
void closeVisitor(ssh::Channel& conn) { conn.close(); }

void closeVisitor(TlsVisitor& v) {
  if (v.closing) return;
  v.closing = true;
  SSL* ssl = v.tls.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  v.tls.async_shutdown([&v, closed = v.closed](error_code) {
    *closed = true;
    v.tls.next_layer().close();
  });
}

template <typename Conn, typename Upstream>
awaitable<void> inbound(Conn& conn, Upstream& up) {
  auto ec = co_await copy_stream(conn, up.stream());
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  up.close_write();
}

template <typename Conn, typename Upstream>
awaitable<void> outbound(Conn& conn, Upstream& up) {
  auto ec = co_await copy_stream(up.stream(), conn);
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  closeVisitor(conn);
}

template <typename Conn, typename Upstream>
awaitable<void> relay_both(Conn& conn, Upstream& up) {
  using namespace asio::experimental::awaitable_operators;
  co_await (inbound(conn, up) && outbound(conn, up));
  co_await up.finish();
  error_code ignored;
  up.lowest().close(ignored);
}

template <typename Conn>
awaitable<void> relay_to(Conn& conn, std::string host, std::int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  const bool tls = host.starts_with("https://");
  if (tls) host.erase(0, 8);
  const std::string addr = host + ":" + std::to_string(port);

  using Resolved = std::expected<std::vector<tcp::endpoint>, std::string>;
  auto results = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Resolved)>(
      [&](auto handler) {
        dns::resolveAsync(ex, host, static_cast<std::uint16_t>(port),
                          [h = std::make_shared<decltype(handler)>(std::move(handler))](Resolved r) mutable {
                            (*h)(std::move(r));
                          });
      },
      asio::use_awaitable);
  if (!results) {
    support::log_line("dial tcp: " + results.error());
    closeVisitor(conn);
    co_return;
  }
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, *results, use_tuple);
  if (cec) {
    support::log_line("dial tcp " + addr + ": connect: " + lower_first(cec.message()));
    closeVisitor(conn);
    co_return;
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);

  if (!tls) {
    TcpUpstream up{sock};
    co_await relay_both(conn, up);
    co_return;
  }

  asio::ssl::stream<tcp::socket> stream(std::move(sock), upstreamTls());
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) {
    support::log_line(error_text(hec));
    stream.next_layer().close(ignored);
    closeVisitor(conn);
    co_return;
  }
  TlsUpstream up(stream);
  co_await relay_both(conn, up);
}

awaitable<void> relay(ssh::Channel conn, std::string host, std::int64_t port) {
  co_await relay_to(conn, std::move(host), port);
}

// Client-side TLS termination: the handshake with the visitor, then the
// relay of the decrypted stream. A handshake that negotiated "acme-tls/1"
// was the authority's validation, answered during the handshake: nothing is
// dialled.
awaitable<void> terminate_and_relay(ssh::Channel conn, std::string host, std::int64_t port,
                                    std::shared_ptr<CertConfig> config) {
  TlsVisitor visitor(std::move(conn), config->clientTls->context());
  auto protocol = co_await tls::serverHandshake(visitor.tls, config->handshakeTimeout);
  if (!protocol) {
    support::log_line("TLS handshake failed: " + protocol.error());
    visitor.tls.next_layer().close();
    co_return;
  }
  if (*protocol == tls::kAcmeTlsProtocol) {
    visitor.tls.next_layer().close();
    co_return;
  }
  co_await relay_to(visitor, std::move(host), port);
  // The close-notify's write refers to the stream: wait for it (closing the
  // channel ends it when the visitor does not take it in time).
  asio::steady_timer wait(visitor.get_executor());
  for (int i = 0; visitor.closing && !*visitor.closed && i < 200; ++i) {
    if (i == 100) visitor.tls.next_layer().close();
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(use_tuple);
  }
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
  if (!tlsTermination) {
    handleTcpConnection(std::move(conn), std::move(host), port);
    return;
  }
  if (!certConfig) {
    support::log_line("TLS handshake failed: no certificate manager");
    conn.close();
    return;
  }
  auto ex = conn.get_executor();
  asio::co_spawn(ex, terminate_and_relay(std::move(conn), std::move(host), port, std::move(certConfig)),
                 asio::detached);
}

std::expected<int, std::string> randomOpenPort() {
  asio::io_context io;
  error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + lower_first(ec.message()));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(lower_first(ec.message()));
  // The address as text, split at every ":", the last piece being the port.
  const std::string text = local.address().to_string() + ":" + std::to_string(local.port());
  const auto colon = text.rfind(':');
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return std::unexpected("strconv.Atoi: parsing " + text.substr(colon + 1) + ": invalid syntax");
  }
  acceptor.close(ec);
  return port;
}

}  // namespace ferrovel
