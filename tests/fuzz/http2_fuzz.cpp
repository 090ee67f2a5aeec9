// Fuzz target: the HTTP/2 server session fed the connection preface and then
// the input as frames, in pieces; every request runs the handler, which
// reads the body and answers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>

#include "ferrovel/http/http2_session.hpp"
#include "fuzz_check.hpp"

namespace asio = boost::asio;
namespace fh = ferrovel::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

fh::awaitable<void> handle(const fh::Request& req, fh::RequestBody& body, fh::ResponseWriter& w) {
  char buf[512];
  std::size_t total = 0;
  for (int i = 0; i < 16; ++i) {
    auto [ec, n] = co_await body.readBody(asio::buffer(buf));
    if (ec) break;
    total += n;
  }
  w.header().set("X-Body-Length", std::to_string(total));
  if (req.target.size() % 2 == 0) {
    co_await fh::replyText(w, 200, req.target);
  } else {
    auto ec = co_await w.writeHeader(200);
    if (!ec) ec = co_await w.write(asio::buffer(req.method));
    if (req.target.size() % 3 == 0) w.abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  fh::Http2Settings settings;
  settings.extended_connect = size % 2 == 1;
  settings.max_concurrent_streams = 8;
  settings.stream_window = 1024;
  settings.connection_window = 4096;
  settings.stream_output_high = 1024;
  auto session = fh::Http2Session::create(io.get_executor(), fh::ConnectionInfo{"127.0.0.1:40000", true}, handle,
                                          settings);
  std::string out;
  bool failed = !session->feed(std::span(reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size()));
  // The frames in pieces of up to 97 bytes, with the handlers run between.
  for (std::size_t at = 0; !failed && at < size; at += 97) {
    const std::size_t n = std::min<std::size_t>(97, size - at);
    failed = !session->feed(std::span(data + at, n));
    for (int i = 0; i < 64 && io.poll() > 0; ++i) {
    }
    (void)session->takeOutput(out);
    if (out.size() > (1 << 20)) out.clear();
  }
  session->terminate();
  for (int i = 0; i < 64 && io.poll() > 0; ++i) {
  }
  (void)session->takeOutput(out);
  fuzz::check(session->terminated(), "a terminated session says so");
  session.reset();
  io.restart();
  for (int i = 0; i < 64 && io.poll() > 0; ++i) {
  }
  return 0;
}
