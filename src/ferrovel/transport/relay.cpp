#include "ferrovel/transport/relay.hpp"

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

#include "ferrovel/core/dial_error.hpp"
#include "ferrovel/core/dns.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "ferrovel/tls/finisher.hpp"
#include "ferrovel/tls/server.hpp"
#include "ferrovel/tls/upstream_client.hpp"
#include "ferrovel/core/log.hpp"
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

// Copies from one stream into the other until the reading side ends. The
// result is the first error other than a clean end of stream.
template <typename From, typename To>
awaitable<error_code> copy_stream(From& from, To& to) {
  std::size_t cap = kBuffers.initial;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), cap), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), n), use_tuple);
      if (wec) co_return wec;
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
awaitable<void> inbound(Visitor& visitor, Upstream& up, tls::Finisher<Upstream>& upEnd) {
  auto ec = co_await copy_stream(visitor, up);
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  upEnd.close_write();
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
  auto ec = co_await copy_stream(up, visitor);
  if (!is_quiet(ec)) support::log_line(error_text(ec));
  co_await closeVisitor(visitorEnd);
}

template <typename Visitor, typename Upstream>
awaitable<void> relay_both(Visitor& visitor, Upstream& up) {
  using namespace asio::experimental::awaitable_operators;
  tls::Finisher<Visitor> visitorEnd(visitor);
  tls::Finisher<Upstream> upEnd(up);
  co_await (inbound(visitor, up, upEnd) && outbound(visitor, up, visitorEnd));
  co_await upEnd.finish();
  upEnd.close();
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
    if (!cec) co_return std::move(sock);
    failure = dialConnectError(addr, cec);
  }
  error_code ignored;
  sock.close(ignored);
  co_return std::unexpected(std::move(failure));
}

template <typename Visitor>
awaitable<void> relayTo(Visitor& visitor, std::string host, std::int64_t port) {
  tls::Finisher<Visitor> visitorEnd(visitor);
  const bool useTls = host.starts_with("https://");
  if (useTls) host.erase(0, 8);
  auto dialled = co_await dialTcp(host, port);
  if (!dialled) {
    support::log_line(dialled.error());
    co_await closeVisitor(visitorEnd);
    co_return;
  }
  tcp::socket sock = std::move(*dialled);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);

  if (!useTls) {
    co_await relay_both(visitor, sock);
    co_return;
  }

  asio::ssl::stream<tcp::socket> stream(std::move(sock), tls::upstreamContext());
  tls::prepareUpstream(stream, host);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) {
    support::log_line(error_text(hec));
    stream.next_layer().close(ignored);
    co_await closeVisitor(visitorEnd);
    co_return;
  }
  co_await relay_both(visitor, stream);
}

template awaitable<void> relayTo<ssh::Channel>(ssh::Channel&, std::string, std::int64_t);
template awaitable<void> relayTo<asio::ssl::stream<ssh::Channel>>(asio::ssl::stream<ssh::Channel>&, std::string,
                                                                  std::int64_t);

void handleTcpConnection(ssh::Channel conn, std::string host, std::int64_t port, std::function<void()> done) {
  auto ex = conn.get_executor();
  asio::co_spawn(
      ex,
      [](ssh::Channel c, std::string h, std::int64_t p) -> awaitable<void> {
        co_await relayTo(c, std::move(h), p);
      }(std::move(conn), std::move(host), port),
      [done = std::move(done)](std::exception_ptr e) {
        logException("relay", e);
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
  // Client-side TLS termination: the handshake with the visitor, then the
  // relay of the decrypted stream. A handshake that negotiated "acme-tls/1"
  // was the authority's validation, answered during the handshake: nothing
  // is dialled.
  auto ex = conn.get_executor();
  asio::co_spawn(
      ex,
      [](ssh::Channel c, std::string h, std::int64_t p, std::shared_ptr<CertConfig> config) -> awaitable<void> {
        asio::ssl::stream<ssh::Channel> visitor(std::move(c), config->clientTls->context());
        auto protocol = co_await tls::serverHandshake(visitor, config->handshakeTimeout);
        if (!protocol) {
          support::log_line("TLS handshake failed: " + protocol.error());
          visitor.next_layer().close();
          co_return;
        }
        if (*protocol == tls::kAcmeTlsProtocol) {
          visitor.next_layer().close();
          co_return;
        }
        co_await relayTo(visitor, std::move(h), p);
      }(std::move(conn), std::move(host), port, std::move(certConfig)),
      [](std::exception_ptr e) { logException("relay", e); });
}

}  // namespace ferrovel
