#include "ferrovel/tls_proxy.hpp"

#include <memory>
#include <utility>
#include <vector>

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

}  // namespace

awaitable<std::expected<tcp::socket, std::string>> dialTcp(std::string host, std::int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = host + ":" + std::to_string(port);
  std::vector<tcp::endpoint> endpoints;
  error_code literal;
  const auto ip = asio::ip::make_address(host, literal);
  if (!literal) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));  // an address needs no lookup
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) co_return std::unexpected("dial tcp: lookup " + host + ": " + lower_first(rec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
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
      failure = "dial tcp " + addr + ": socket: " + lower_first(ec.message());
      continue;
    }
    auto [cec] = co_await sock.async_connect(endpoint, use_tuple);
    if (!cec) co_return std::move(sock);
    failure = "dial tcp " + addr + ": connect: " + lower_first(cec.message());
  }
  error_code ignored;
  sock.close(ignored);
  co_return std::unexpected(std::move(failure));
}

namespace {

awaitable<void> relay(ssh::Channel conn, std::string host, std::int64_t port) {
  const bool tls = host.starts_with("https://");
  if (tls) host.erase(0, 8);
  auto dialled = co_await dialTcp(host, port);
  if (!dialled) {
    support::log_line(dialled.error());
    conn.close();
    co_return;
  }
  tcp::socket sock = std::move(*dialled);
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
