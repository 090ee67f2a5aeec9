#pragma once

// The TLS server side of client-side termination, for both modes that end a
// visitor's TLS on this machine:
//   "client"      application protocols "h2", "acme-tls/1"
//   "client-tls"  application protocols "http/1.1", "h2", "acme-tls/1"
// chosen in that order (the server's preference wins over the visitor's). A
// visitor that offers none of them completes the handshake without a
// negotiated protocol (in the "client" mode such a visitor, an
// "http/1.1"-only one among them, is served HTTP/1.1).
//
// Each handshake takes its certificate from a CertLookup by the name the
// visitor asked for (SNI) and by whether its hello offers "acme-tls/1"; the
// lookup must not block. A handshake that negotiated "acme-tls/1" was a
// certificate authority's TLS-ALPN-01 validation: the caller closes the
// connection without dialling anything.
//
// Handshakes are bounded (kDefaultHandshakeTimeout): a visitor that never
// finishes its hello cannot hold a forwarded channel for ever.
//
// Usage, on a forwarded channel:
//   auto server = makeServerContext(ServerMode::client, lookup);   // once per tunnel
//   boost::asio::ssl::stream<ssh::Channel> tls(std::move(channel), server->context());
//   auto hs = co_await serverHandshake(tls);
//   if (!hs) log("TLS handshake failed: " + hs.error());
//   else if (*hs == kAcmeTlsProtocol) close;
//   else serve (*hs is "h2", "http/1.1" or empty)

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrovel/ssh/session.hpp"
#include "ferrovel/tls/certified_key.hpp"

namespace ferrovel::tls {

// A visitor's TLS stream over its forwarded channel.
using TlsChannel = boost::asio::ssl::stream<ssh::Channel>;

inline constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

// Where handshakes take their certificate from.
class CertLookup {
 public:
  virtual ~CertLookup() = default;
  // serverName: the SNI name in lower case without a trailing dot (empty
  // when the visitor sent none); acmeTls: the hello offers "acme-tls/1".
  // The error (why there is no certificate) fails the handshake. Runs inside
  // handshakes: must not block on disk or network.
  virtual std::expected<std::shared_ptr<const CertifiedKey>, std::string> certificateFor(std::string_view serverName,
                                                                                         bool acmeTls) const = 0;
};

enum class ServerMode { client, clientTls };

// The application protocols of a mode, in the server's order of preference.
std::vector<std::string> applicationProtocols(ServerMode mode);

// The server's choice among the protocols a visitor offers: the first of
// `server` that the visitor offers; empty when none is offered.
std::string chooseProtocol(const std::vector<std::string>& server, const std::vector<std::string>& offered);

// One TLS server configuration (the TLS library's server defaults apart from
// the certificate lookup and the protocol list). Keep it alive as long as
// streams made with context() exist.
class ServerContext {
 public:
  ServerContext(ServerMode mode, std::shared_ptr<const CertLookup> lookup);
  boost::asio::ssl::context& context() { return ctx_; }
  ServerMode mode() const { return mode_; }

 private:
  ServerMode mode_;
  std::shared_ptr<const CertLookup> lookup_;
  std::string alpnWire_;  // the protocol list in wire format
  boost::asio::ssl::context ctx_;
};

std::shared_ptr<ServerContext> makeServerContext(ServerMode mode, std::shared_ptr<const CertLookup> lookup);

namespace detail {
// Aborts the transport under a TLS stream (pending operations end).
inline void abortTransport(ssh::Channel& c) { c.close(); }
inline void abortTransport(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
// The text of a failed handshake.
std::string handshakeErrorText(SSL* ssl, const boost::system::error_code& ec, bool timedOut);
}  // namespace detail

// Runs the server handshake, bounded by `timeout` (on expiry the transport is
// closed). Result: the negotiated protocol ("" when none), or the reason of
// the failure as text.
template <typename Next>
boost::asio::awaitable<std::expected<std::string, std::string>> serverHandshake(
    boost::asio::ssl::stream<Next>& stream, std::chrono::nanoseconds timeout = kDefaultHandshakeTimeout) {
  namespace asio = boost::asio;
  struct Watch {
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  auto timer = std::make_shared<asio::steady_timer>(stream.get_executor());
  timer->expires_after(timeout);
  // Runs on the stream's executor: `done` is set before the stream can go away.
  timer->async_wait([watch, timer, &stream](boost::system::error_code ec) {
    if (ec || watch->done) return;
    watch->expired = true;
    detail::abortTransport(stream.next_layer());
  });
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  watch->done = true;
  timer->cancel();
  if (ec || watch->expired) co_return std::unexpected(detail::handshakeErrorText(stream.native_handle(), ec, watch->expired));
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  co_return std::string(reinterpret_cast<const char*>(proto), len);
}

}  // namespace ferrovel::tls
