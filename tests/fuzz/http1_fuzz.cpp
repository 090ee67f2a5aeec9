// Fuzz target: the HTTP/1.1 server side of a connection fed the input as
// everything a visitor sends, over a socket pair. The handler reads the body,
// answers with a sized or streamed reply, or takes the connection over.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ferrovel/http/server_connection.hpp"
#include "fuzz_check.hpp"

namespace asio = boost::asio;
namespace fh = ferrovel::http;
using Socket = asio::local::stream_protocol::socket;

namespace {

fh::awaitable<void> handle(const fh::Request& req, fh::RequestBody& body, fh::ResponseWriter& w) {
  char buf[512];
  std::size_t total = 0;
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await body.readBody(asio::buffer(buf));
    if (ec) break;
    total += n;
  }
  if (req.header.has("Upgrade") && w.canHijack()) {
    auto taken = w.hijack();
    if (taken) {
      auto [ec, n] = co_await (*taken)->readSome(asio::buffer(buf));
      if (!ec) {
        auto wec = co_await (*taken)->writeAll(asio::buffer(buf, n));
        (void)wec;
      }
      (*taken)->close();
    }
    co_return;
  }
  w.header().set("X-Body-Length", std::to_string(total));
  if (req.target.size() % 2 == 0) {
    co_await fh::replyText(w, 200, req.target);
  } else {
    auto ec = co_await w.writeHeader(total % 2 ? 200 : 204);
    if (!ec) ec = co_await w.write(asio::buffer(req.method));
    if (!ec) ec = co_await w.flush();
    if (req.target.size() % 3 == 0) w.abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  Socket visitor(io), server(io);
  asio::local::connect_pair(visitor, server);

  fh::ServerSettings settings;
  settings.head_timeout = std::chrono::seconds(5);
  settings.header_limit = 8192;
  settings.drain_limit = 1024;
  bool done = false;
  fh::serveHttp1(std::move(server), fh::ConnectionInfo{"127.0.0.1:40000", false}, handle, settings,
                 fh::ServeHooks{nullptr, [&] { done = true; }});

  // Everything the visitor sends, then the end of its side; all the server
  // writes is read until it closes.
  const std::string request(reinterpret_cast<const char*>(data), size);
  asio::async_write(visitor, asio::buffer(request), [&](boost::system::error_code ec, std::size_t) {
    if (!ec) visitor.shutdown(Socket::shutdown_send, ec);
  });
  std::string answer;
  auto sink = asio::dynamic_buffer(answer);
  asio::async_read(visitor, sink, [](boost::system::error_code, std::size_t) {});
  io.run();
  fuzz::check(done, "the connection finishes once the visitor is gone");
  return 0;
}
