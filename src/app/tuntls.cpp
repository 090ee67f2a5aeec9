// tuntls: a plain byte stream joined to a TLS connection to port 443 of a
// server. Without -port standard input and output are the plain side; with
// it, every accepted TCP connection gets a TLS connection of its own.
//
// Each direction's end is passed on as a half-close (a TLS close-notify
// towards the server, a FIN towards a local connection), so both directions
// are relayed in full; a connection is released once both have ended. A TLS
// connection that cannot be made ends the process with status 1, also in
// listen mode; there the listener stops accepting first and the relays
// already under way are allowed to finish.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/commands.hpp"
#include "app/dispatch.hpp"
#include "cli/output.hpp"
#include "ferrovel/core/dial_error.hpp"
#include "ferrovel/core/dns.hpp"
#include "platform/platform.hpp"
#include "platform/tls_roots.hpp"
#include "support/flags.hpp"
#include "support/text.hpp"

namespace app {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Tls = asio::ssl::stream<tcp::socket>;

void err(std::string_view s) {
  cli::writeErr(s);
  std::fflush(stderr);
}

asio::ssl::context& clientTls() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    (void)platform::load_system_roots(SSL_CTX_get_cert_store(c->native_handle()));
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// The TLS connection to server:443, or the error's text.
awaitable<std::expected<std::unique_ptr<Tls>, std::string>> connectTls(const std::string& server) {
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = server + ":443";
  using Resolved = std::expected<std::vector<tcp::endpoint>, std::string>;
  auto resolved = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Resolved)>(
      [&](auto handler) {
        ferrovel::dns::resolveAsync(ex, server, 443,
                                    [h = std::make_shared<decltype(handler)>(std::move(handler))](Resolved r) mutable {
                                      (*h)(std::move(r));
                                    });
      },
      asio::use_awaitable);
  if (!resolved) co_return std::unexpected("dial tcp: " + resolved.error());
  auto tls = std::make_unique<Tls>(ex, clientTls());
  auto [cec, ep] = co_await asio::async_connect(tls->next_layer(), *resolved, use_tuple);
  if (cec) co_return std::unexpected(ferrovel::dialConnectError(addr, cec));
  SSL_set_tlsext_host_name(tls->native_handle(), server.c_str());
  tls->set_verify_callback(asio::ssl::host_name_verification(server));
  auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) {
    const long verify = SSL_get_verify_result(tls->native_handle());
    if (verify != X509_V_OK)
      co_return std::unexpected(std::string("tls: failed to verify certificate: ") +
                                X509_verify_cert_error_string(verify));
    if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated) co_return std::unexpected("EOF");
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(hec.value()));
    co_return std::unexpected(std::string("tls: ") + (r != nullptr ? r : hec.message()));
  }
  co_return tls;
}

// Sends the close-notify while the read side stays open for the answer.
awaitable<void> closeWrite(Tls& tls) {
  SSL* ssl = tls.native_handle();
  const int before = SSL_get_shutdown(ssl);
  SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
  auto done = std::make_shared<asio::steady_timer>(tls.get_executor(), asio::steady_timer::time_point::max());
  auto finished = std::make_shared<bool>(false);
  tls.async_shutdown([done, finished](error_code) {
    *finished = true;
    done->cancel();
  });
  SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
  if (!*finished) co_await done->async_wait(use_tuple);
}


// Local connection → TLS; its end becomes a close-notify.
awaitable<void> socketToTls(tcp::socket& sock, Tls& tls) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf.data(), n), use_tuple);
      if (wec) co_return;
    }
    if (ec) break;
  }
  co_await closeWrite(tls);
}

// TLS → local connection; its end becomes a FIN.
awaitable<void> tlsToSocket(Tls& tls, tcp::socket& sock) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_tuple);
      if (wec) break;
    }
    if (ec) break;
  }
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// Listen mode: state shared by the accept loop and the connections.
struct Listener {
  tcp::acceptor acceptor;
  int running = 0;
  bool failed = false;
  explicit Listener(asio::io_context& io) : acceptor(io) {}
};

awaitable<void> serveConnection(std::shared_ptr<Listener> l, tcp::socket sock, std::string server) {
  using namespace asio::experimental::awaitable_operators;
  err("tuntls connecting to server: " + server + "\n");
  auto tls = co_await connectTls(server);
  if (!tls) {
    // The process ends with status 1, but only once the other visitors'
    // transfers are over: stop accepting now.
    if (!l->failed) {
      l->failed = true;
      err("Failed to connect: " + tls.error());
      error_code ignored;
      l->acceptor.close(ignored);
    }
    --l->running;
    co_return;
  }
  co_await (socketToTls(sock, **tls) && tlsToSocket(**tls, sock));
  error_code ignored;
  (*tls)->next_layer().close(ignored);
  sock.close(ignored);
  --l->running;
}

awaitable<void> acceptLoop(std::shared_ptr<Listener> l, std::string server) {
  for (;;) {
    auto [ec, sock] = co_await l->acceptor.async_accept(use_tuple);
    if (ec) {
      if (!l->failed) {
        err(support::lower_first(ec.message()));
        std::exit(1);
      }
      co_return;
    }
    ++l->running;
    asio::co_spawn(l->acceptor.get_executor(), serveConnection(l, std::move(sock), server), asio::detached);
  }
}

// Pipe mode: standard input is read on one thread of its own (a blocking
// read is the portable way) and each piece is handed to the relay through a
// channel; the next read starts once the piece has been taken. The thread
// holds the io_context and the channel with the relay: it may still be
// waiting for input when the relay is over, and the process ends with it
// blocked there.
struct StdinPipe {
  asio::io_context io;
  asio::experimental::channel<void(error_code, std::string)> pieces{io, 0};

  static void startReader(std::shared_ptr<StdinPipe> pipe) {
    std::thread([pipe = std::move(pipe)] {
      for (;;) {
        // What standard input has now, not a full buffer: an interactive
        // peer on the other side waits for each message as it is sent.
        std::string buf(64 * 1024, '\0');
        const std::size_t n = platform::read_stdin(buf.data(), buf.size());
        buf.resize(n);
        std::promise<void> taken;
        auto handedOver = taken.get_future();
        asio::post(pipe->io, [&pipe, &taken, piece = std::move(buf)]() mutable {
          pipe->pieces.async_send(error_code{}, std::move(piece), [&taken](error_code) { taken.set_value(); });
        });
        handedOver.wait();
        if (n == 0) return;
      }
    }).detach();
  }
};

awaitable<void> stdinToTls(Tls& tls, StdinPipe& pipe) {
  for (;;) {
    auto [ec, data] = co_await pipe.pieces.async_receive(use_tuple);
    if (ec || data.empty()) break;
    auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(data), use_tuple);
    if (wec) co_return;
  }
  co_await closeWrite(tls);
}

awaitable<void> tlsToStdout(Tls& tls) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      if (std::fwrite(buf.data(), 1, n, stdout) != n) break;
      std::fflush(stdout);
    }
    if (ec) break;
  }
}

}  // namespace

void doTlsTunnelPipe(const std::string& server) {
  platform::binary_stdio();
  auto pipe = std::make_shared<StdinPipe>();
  asio::io_context& io = pipe->io;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    err("tuntls connecting to server: " + server + "\n");
    auto tls = co_await connectTls(server);
    if (!tls) {
      err("Failed to connect: " + tls.error());
      std::exit(1);
    }
    StdinPipe::startReader(pipe);
    co_await (stdinToTls(**tls, *pipe) && tlsToStdout(**tls));
    error_code ignored;
    (*tls)->next_layer().close(ignored);
  }, asio::detached);
  io.run();
}

void tuntlsCommand(const Args& args) {
  std::string server;
  long long port = 0;
  support::FlagSet fs(programPath());
  fs.String("server", &server, "", "ferrovel server");
  fs.Int("port", &port, 0, "Local port to bind to");
  if (auto parsed = fs.parse(args); !parsed) {
    err(fs.report(parsed.error()));
    std::exit(parsed.error().kind == support::FlagError::Kind::help ? 0 : 2);
  }
  if (server.empty()) {
    err("server argument is required\n");
    std::exit(1);
  }
  if (port == 0) {
    doTlsTunnelPipe(server);
    std::exit(0);
  }

  err("Listening on port " + std::to_string(port) + "\n");
  asio::io_context io;
  auto l = std::make_shared<Listener>(io);
  error_code ec;
  const std::string addr = ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    err("listen tcp " + addr + ": address " + addr + ": invalid port");
    std::exit(1);
  }
  // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone.
  tcp::endpoint ep(tcp::v6(), static_cast<std::uint16_t>(port));
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    l->acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
    ec.clear();
    l->acceptor.open(ep.protocol(), ec);
  }
  if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (ec) {
    err("listen tcp " + addr + ": bind: " + support::lower_first(ec.message()));
    std::exit(1);
  }
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err("listen tcp " + addr + ": listen: " + support::lower_first(ec.message()));
    std::exit(1);
  }
  asio::co_spawn(io, acceptLoop(l, server), asio::detached);
  io.run();
  // Only a failed connection ends the loop (once every relay has finished).
  std::exit(l->failed ? 1 : 0);
}

}  // namespace app
