// Ending a served HTTP/1.1 connection from outside (a tunnel's teardown):
// the stopper closes the visitor's stream and cancels what the handler waits
// on, an upstream exchange that never gets an answer included.

#include "ferrovel/http/server_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "ferrovel/http/upstream_client.hpp"
#include "unit/support/loopback_tcp.hpp"

namespace {

namespace asio = boost::asio;
namespace fh = ferrovel::http;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

struct Outcome {
  bool handled = false;                // the handler ran
  std::optional<std::string> upstream;  // what send() gave: "" for an answer, else the error
  bool done = false;                   // the connection and its handler ended
};

TEST(ServerConnectionStop, EndsTheConnectionAndItsUpstreamExchange) {
  // An upstream that takes the request and never answers.
  testsupport::LoopbackTcp silent("", true, true);
  auto client = std::make_shared<fh::UpstreamClient>();
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Socket visitor(io), served(strand);
  asio::local::connect_pair(visitor, served);
  auto stopper = std::make_shared<fh::ConnectionStopper>(served.get_executor());

  Outcome out;
  fh::Handler handler = [&](const fh::Request&, fh::RequestBody&, fh::ResponseWriter&) -> fh::awaitable<void> {
    out.handled = true;
    fh::UpstreamRequest req;
    req.method = "GET";
    req.address = "127.0.0.1:" + silent.port();
    req.target = "/";
    req.host = "t.example";
    auto sent = co_await client->send(std::move(req));
    out.upstream = sent ? "" : sent.error();
  };
  asio::dispatch(strand, [&] {
    fh::serveHttp1(std::move(served), fh::ConnectionInfo{"127.0.0.1:1", true}, handler, {},
                   fh::ServeHooks{stopper, [&] { out.done = true; }});
  });
  asio::write(visitor, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t.example\r\n\r\n")));
  // The request reaches the upstream, which keeps it waiting.
  for (int i = 0; i < 200 && silent.requests().empty(); ++i) io.run_for(10ms);
  ASSERT_EQ(silent.requests().size(), 1u);
  io.run_for(50ms);
  EXPECT_FALSE(out.done);

  std::thread([stopper] { stopper->stop(); }).join();  // from another thread, as a teardown does
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500 && !out.done; ++i) io.run_for(10ms);
  EXPECT_TRUE(out.done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(out.upstream, "Get \"http://127.0.0.1:" + silent.port() + "/\": context canceled");
  // The visitor sees its connection end, with nothing written.
  std::string rest;
  boost::system::error_code ec;
  asio::read(visitor, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(rest, "");
}

TEST(ServerConnectionStop, StoppedBeforeServingEndsAtOnce) {
  asio::io_context io;
  Socket visitor(io), served(io);
  asio::local::connect_pair(visitor, served);
  auto stopper = std::make_shared<fh::ConnectionStopper>(served.get_executor());
  stopper->stop();
  io.run();
  io.restart();

  Outcome out;
  asio::write(visitor, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t.example\r\n\r\n")));
  fh::serveHttp1(
      std::move(served), fh::ConnectionInfo{"127.0.0.1:1", true},
      [&](const fh::Request&, fh::RequestBody&, fh::ResponseWriter&) -> fh::awaitable<void> {
        out.handled = true;
        co_return;
      },
      {}, fh::ServeHooks{stopper, [&] { out.done = true; }});
  for (int i = 0; i < 100 && !out.done; ++i) io.run_for(10ms);
  EXPECT_TRUE(out.done);
  EXPECT_FALSE(out.handled);
}

}  // namespace
