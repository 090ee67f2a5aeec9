// Runs tunnel sessions against a real SSH server without the control server:
// the test suite and the benchmark drive it.
//
//   ferrovel_tunnel_driver --tunnel FILE [options]
//     --tunnel FILE             the tunnel record (JSON, as the control server sends it)
//     --server TEXT             the configured control-server address (default control.test)
//     --server-key LINE         the key the control server publishes (status 200)
//     --server-key-status N     the server-key endpoint answers N with an empty body
//                               (neither: the request fails, the known-hosts file is used)
//     --keepalive-interval-ms N / --keepalive-timeout-ms N / --handshake-timeout-ms N
//     --stalled-target-ms N     a relay's target that takes no data for N ms is given up
//     --once                    one session; exit status 0 when it ended without error
//     --retry-ms N              delay between sessions (default 200)
//     --cert-dir DIR / --acme-ca URL / --acme-email TEXT / --acme-use-staging / --dns-server HOST
//                               the certificate settings of a client (as in connect)
//     --renew-check-ms N        how often the certificate renewal looks (default 10 min)
//     --renew-backoff-ms N      first back-off of failed renewals (doubling up to 4 N)
//     --clock-offset-s N        the renewal clock runs N seconds ahead
//     --tls-handshake-timeout-ms N   bound of client-side TLS handshakes
//     --behind-proxy            "client" tunnels keep and extend a visitor's X-Forwarded-For
//     --exchange-limit-ms N     "client" tunnels: the upstream exchange bound (default 30000)
//     --pause-ms N              "client" tunnels: the pause after wrong Basic credentials (default 2000)
//   ferrovel_tunnel_driver --http-server PORT SIZE
//     a minimal keep-alive HTTP/1.1 server on 127.0.0.1:PORT answering every
//     request with SIZE bytes and closing after a request that asks for it
//     ("Connection: close"); an upstream for request-rate benchmarks
// Sessions run until standard input reaches its end; then the context is
// cancelled and the process exits once the session has returned. Each
// session's end is logged as "session ended: <error>" or "session ended".

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrovel/control/client.hpp"
#include "ferrovel/control/https_server.hpp"
#include "ferrovel/core/context.hpp"
#include "ferrovel/control/tunnel.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "support/log.hpp"

using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Whether a request head (up to its blank line) asks to close the connection.
bool wantsClose(std::string_view head) {
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\nconnection: close\r\n") != std::string::npos ||
         lower.find("\r\nconnection:close\r\n") != std::string::npos;
}

asio::awaitable<void> serveHttp(tcp::socket sock, std::shared_ptr<const std::string> reply) {
  std::string buf;
  buf.reserve(8192);
  char tmp[8192];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), use_tuple);
    if (ec) co_return;
    buf.append(tmp, n);
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      const bool close = wantsClose(std::string_view(buf).substr(0, end + 2));
      buf.erase(0, end + 4);
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(*reply), use_tuple);
      if (wec) co_return;
      if (close) {
        error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        // Drain until the client closes, so that the close is a clean FIN
        // rather than a reset for unread input.
        while (!std::get<0>(co_await sock.async_read_some(asio::buffer(tmp), use_tuple))) {
        }
        co_return;
      }
    }
  }
}

int runHttpServer(int port, std::size_t size) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  auto reply = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                             std::to_string(size) + "\r\n\r\n" + std::string(size, 'x'));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) continue;
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serveHttp(std::move(sock), reply), asio::detached);
    }
  }, asio::detached);
  std::thread([&io] {
    char b[256];
    while (std::fread(b, 1, sizeof b, stdin) > 0) {
    }
    io.stop();
  }).detach();
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--http-server") return runHttpServer(std::stoi(argv[2]), std::stoul(argv[3]));
  std::string tunnelFile, server = "control.test", serverKey;
  int serverKeyStatus = 0;
  bool once = false;
  long retryMs = 200;
  ferrovel::Client client;
  ferrovel::ClientConfig certSettings;
  long renewCheckMs = 0, clockOffsetS = 0, tlsHandshakeMs = 0, renewBackoffMs = 0;
  ferrovel::HttpsServerSettings https;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tunnel") tunnelFile = next();
    else if (a == "--server") server = next();
    else if (a == "--server-key") serverKey = next();
    else if (a == "--server-key-status") serverKeyStatus = std::stoi(next());
    else if (a == "--keepalive-interval-ms") client.sessionTimes.keepAliveInterval = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--keepalive-timeout-ms") client.sessionTimes.keepAliveTimeout = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--handshake-timeout-ms") client.sessionTimes.handshakeTimeout = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--stalled-target-ms") client.sessionTimes.stalledTarget = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--once") once = true;
    else if (a == "--cert-dir") certSettings.CertDir = next();
    else if (a == "--acme-ca") certSettings.AcmeCa = next();
    else if (a == "--acme-email") certSettings.AcmeEmail = next();
    else if (a == "--acme-use-staging") certSettings.AcmeUseStaging = true;
    else if (a == "--dns-server") certSettings.DnsServer = next();
    else if (a == "--renew-check-ms") renewCheckMs = std::stol(next());
    else if (a == "--renew-backoff-ms") renewBackoffMs = std::stol(next());
    else if (a == "--clock-offset-s") clockOffsetS = std::stol(next());
    else if (a == "--tls-handshake-timeout-ms") tlsHandshakeMs = std::stol(next());
    else if (a == "--retry-ms") retryMs = std::stol(next());
    else if (a == "--behind-proxy") https.behindProxy = true;
    else if (a == "--exchange-limit-ms") https.exchangeLimit = std::chrono::milliseconds(std::stol(next()));
    else if (a == "--pause-ms") https.wrongCredentialsPause = std::chrono::milliseconds(std::stol(next()));
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::ifstream f(tunnelFile, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", tunnelFile.c_str());
    return 2;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  auto tunnel = ferrovel::decodeTunnel(ss.str());
  if (!tunnel) {
    std::fprintf(stderr, "bad tunnel record: %s\n", tunnel.error().c_str());
    return 2;
  }

  auto certs = ferrovel::configureCertificates(certSettings);
  if (!certs) {
    std::fprintf(stderr, "%s\n", certs.error().message.c_str());
    return 1;
  }
  if (renewCheckMs != 0 || clockOffsetS != 0 || renewBackoffMs != 0) {
    auto d = ferrovel::tls::acme::defaults();
    if (renewCheckMs != 0) d.times.renewCheck = std::chrono::milliseconds(renewCheckMs);
    if (renewBackoffMs != 0) {
      d.times.backoffStart = std::chrono::milliseconds(renewBackoffMs);
      d.times.backoffMax = 4 * d.times.backoffStart;
    }
    if (clockOffsetS != 0)
      d.now = [clockOffsetS] { return std::chrono::system_clock::now() + std::chrono::seconds(clockOffsetS); };
    ferrovel::tls::acme::setDefaults(d);
    certs = ferrovel::CertConfig::create();
  }
  client.certConfig = *certs;
  if (tlsHandshakeMs != 0) client.certConfig->handshakeTimeout = std::chrono::milliseconds(tlsHandshakeMs);
  support::log_line("certificate authority " + ferrovel::tls::acme::defaults().directoryUrl);

  client.server = server;
  client.behindProxy = https.behindProxy;
  client.httpsServer = ferrovel::makeHttpsServer(https);
  client.serverKeyGetter = [serverKey, serverKeyStatus](const std::string& url, const ferrovel::Context&)
      -> std::expected<ferrovel::ServerKeyReply, std::string> {
    if (!serverKey.empty()) return ferrovel::ServerKeyReply{200, serverKey, false};
    if (serverKeyStatus != 0) return ferrovel::ServerKeyReply{serverKeyStatus, "", false};
    return std::unexpected("Get \"" + url + "\": dial tcp: connection refused");
  };
  client.knownHostKeys = ferrovel::fetchServerHostKey(server, client.serverKeyGetter);

  auto root = ferrovel::Context::background();
  std::thread([root] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    root.cancel();
  }).detach();

  int status = 0;
  for (;;) {
    auto ended = client.BoreTunnel(root, *tunnel);
    if (!ended) support::log_line("session ended: " + ended.error().message);
    else support::log_line("session ended");
    if (once) {
      status = ended ? 0 : 1;
      break;
    }
    if (!root.sleep_for(std::chrono::milliseconds(retryMs))) break;
  }
  std::fflush(stderr);
  std::_Exit(status);
}
