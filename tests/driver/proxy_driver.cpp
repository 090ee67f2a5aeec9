// Runs the "client"-mode HTTPS server of a tunnel on a loopback port, with
// proxyRequest as its handler, without SSH in front: the end-to-end proxy
// tests and the benchmark drive it.
//
//   ferrovel_proxy_driver --tunnel FILE [options]
//     --tunnel FILE          the tunnel record (JSON, as the control server sends it)
//     --upstream HOST:PORT   the upstream (default: the record's client_address and client_port)
//     --cert FILE --key FILE TLS with this certificate (ALPN "h2", "acme-tls/1"; none: HTTP/1.1);
//                            without them plain HTTP/1.1
//     --behind-proxy         keep and extend a visitor's X-Forwarded-For
//     --exchange-limit-ms N  the upstream exchange bound (default 30000)
//     --pause-ms N           the pause after wrong Basic credentials (default 2000)
//     --head-timeout-ms N    the request-head bound (default 120000)
// Prints "listening on PORT" once ready and serves until standard input ends.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrovel/http/http2_connection.hpp"
#include "ferrovel/http/proxy/proxy_request.hpp"
#include "ferrovel/http/server_connection.hpp"
#include "ferrovel/control/proxy_tunnel.hpp"
#include "ferrovel/control/tunnel.hpp"
#include "support/log.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using ferrovel::http::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string addrOf(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

struct Options {
  std::string tunnelFile, upstream, cert, key;
  bool behindProxy = false;
  int exchangeLimitMs = 30000, pauseMs = 2000, headTimeoutMs = 120000;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--tunnel") o.tunnelFile = next();
    else if (a == "--upstream") o.upstream = next();
    else if (a == "--cert") o.cert = next();
    else if (a == "--key") o.key = next();
    else if (a == "--behind-proxy") o.behindProxy = true;
    else if (a == "--exchange-limit-ms") o.exchangeLimitMs = std::stoi(next());
    else if (a == "--pause-ms") o.pauseMs = std::stoi(next());
    else if (a == "--head-timeout-ms") o.headTimeoutMs = std::stoi(next());
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  auto tunnel = ferrovel::decodeTunnel(readFile(o.tunnelFile));
  if (!tunnel) {
    std::cerr << "tunnel: " << tunnel.error() << "\n";
    return 2;
  }
  auto target = std::make_shared<ferrovel::http::proxy::ProxyTarget>();
  target->tunnel = ferrovel::proxyTunnelOf(*tunnel);
  target->host = tunnel->ClientAddress;
  target->port = tunnel->ClientPort;
  if (!o.upstream.empty()) {
    auto colon = o.upstream.rfind(':');
    target->host = o.upstream.substr(0, colon);
    if (target->host.size() > 1 && target->host.front() == '[') target->host = target->host.substr(1, target->host.size() - 2);
    target->port = std::stoi(o.upstream.substr(colon + 1));
  }
  target->behindProxy = o.behindProxy;
  target->settings.wrong_credentials_pause = std::chrono::milliseconds(o.pauseMs);
  ferrovel::http::UpstreamSettings us;
  us.exchange_limit = std::chrono::milliseconds(o.exchangeLimitMs);
  target->client = std::make_shared<ferrovel::http::UpstreamClient>(us);
  auto handler = ferrovel::http::proxy::proxyHandler(target);
  ferrovel::http::ServerSettings ss;
  ss.head_timeout = std::chrono::milliseconds(o.headTimeoutMs);

  asio::io_context io;
  std::shared_ptr<ssl::context> tls;
  if (!o.cert.empty()) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(o.cert);
    tls->use_private_key_file(o.key, ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        tls->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static const unsigned char ours[] = "\x02h2\x0a" "acme-tls/1";
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
          if (ec) co_return;
          error_code ignored;
          sock.set_option(tcp::no_delay(true), ignored);
          ferrovel::http::ConnectionInfo info{addrOf(sock.remote_endpoint(ignored)), tls != nullptr};
          if (!tls) {
            ferrovel::http::serveHttp1(std::move(sock), info, handler, ss);
            continue;
          }
          asio::co_spawn(
              sock.get_executor(),
              [s = ssl::stream<tcp::socket>(std::move(sock), *tls), info, handler, ss]() mutable -> asio::awaitable<void> {
                auto [hec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
                if (hec) co_return;
                const unsigned char* proto = nullptr;
                unsigned int len = 0;
                SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
                const std::string alpn(reinterpret_cast<const char*>(proto), len);
                if (alpn == "h2") {
                  ferrovel::http::serveHttp2(std::move(s), info, handler, ferrovel::http::Http2Settings::fromEnvironment());
                } else if (alpn == "acme-tls/1") {
                  co_return;
                } else {
                  ferrovel::http::serveHttp1(std::move(s), info, handler, ss);
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The live connections (HTTP/1.1 and HTTP/2, idle or in the middle of an
  // exchange or a credential check) are torn down with the io_context: its
  // threads stop, then destroying it destroys every pending operation and
  // coroutine, and so every connection, session and stream. The upstream
  // client (in target and handler) outlives it; its idle connections went
  // with the io_context.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
