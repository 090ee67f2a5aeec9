// Ending a served HTTP/1.1 connection from outside (a tunnel's teardown):
// the stopper closes the visitor's stream and cancels what the handler waits
// on, an upstream exchange that never gets an answer included. And what a
// response looks like on the wire now that the head is held until the
// first bytes after it: sized, chunked, bodiless, and flushed ahead of a
// body that comes later.

#include "ferrovel/http/server_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Written by the handler and the end-of-connection hook, which run inside io.run_for on the test's
// own thread, so the plain fields need no lock. Both lambdas hold it by reference, so it has to
// live until the connection is over.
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
  // The served socket is built on the strand, and the stopper is given that socket's executor, so
  // the connection's work and the stopper share one serial order although stop() is called from
  // another thread.
  auto strand = asio::make_strand(io);
  Socket visitor(io), served(strand);
  asio::local::connect_pair(visitor, served);
  auto stopper = std::make_shared<fh::ConnectionStopper>(served.get_executor());

  Outcome out;
  // This coroutine lambda captures by reference, and a coroutine reaches its captures through the
  // closure object, not through its own frame. Keeping it in a named local lets it outlive every
  // suspension inside send().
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
  // The context isn't running yet, so dispatch only queues the call; serveHttp1 starts on the
  // strand during the first io.run_for below. The socket is moved from inside that call, hence the
  // capture by reference.
  asio::dispatch(strand, [&] {
    fh::serveHttp1(std::move(served), fh::ConnectionInfo{"127.0.0.1:1", true}, handler, {},
                   fh::ServeHooks{stopper, [&] { out.done = true; }});
  });
  // A blocking write works before the server side has read anything, because the kernel buffers
  // these few bytes in the socket pair.
  asio::write(visitor, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t.example\r\n\r\n")));
  // The request reaches the upstream, which keeps it waiting.
  for (int i = 0; i < 200 && silent.requests().empty(); ++i) io.run_for(10ms);
  ASSERT_EQ(silent.requests().size(), 1u);
  // Another 50 ms of running shows that the exchange is really pending: the connection must not
  // end by itself before stop() is called.
  io.run_for(50ms);
  EXPECT_FALSE(out.done);

  // The join means stop() has returned before the loop goes on. No thread runs the context at that
  // moment, so whatever stop() queued there is carried out by the run_for calls below.
  std::thread([stopper] { stopper->stop(); }).join();  // from another thread, as a teardown does
  const auto start = std::chrono::steady_clock::now();
  // The loop allows up to 500 x 10 ms = 5 s, while the limit checked after it is 1 s. A slow
  // teardown therefore fails as a slow one instead of looking like one that never ends.
  for (int i = 0; i < 500 && !out.done; ++i) io.run_for(10ms);
  EXPECT_TRUE(out.done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The handler must get a result from send(), not just be dropped while suspended; a coroutine
  // destroyed at its co_await would leave out.upstream unset. The port differs from run to run, so
  // the text is put together here.
  EXPECT_EQ(out.upstream, "Get \"http://127.0.0.1:" + silent.port() + "/\": context canceled");
  // The visitor sees its connection end, with nothing written.
  std::string rest;
  boost::system::error_code ec;
  // Reading into a dynamic buffer goes on until an error, so eof is the expected way out, and the
  // empty string shows that no partial or error response was sent first.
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
  // Carries out anything stop() queued, so the stopper is fully stopped before a connection is
  // attached to it.
  io.run();
  // run() leaves the context stopped once it has no work left; without restart() the run_for calls
  // below would return at once and nothing would be served.
  io.restart();

  Outcome out;
  // A complete request is waiting before serving starts, so a handler that stays uncalled is due
  // to the stopper and not to missing input.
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

// Serves one request on a socket pair and returns all the visitor got
// (the request asks for the connection to be closed).
std::string serveOnce(const std::string& request, const fh::Handler& handler) {
  // The context lives only for this call, so nothing of one case can reach the next. No other
  // thread runs it, which lets the done flag be a plain bool.
  asio::io_context io;
  Socket visitor(io), served(io);
  asio::local::connect_pair(visitor, served);
  bool done = false;
  fh::serveHttp1(std::move(served), fh::ConnectionInfo{"127.0.0.1:1", true}, handler, {},
                 fh::ServeHooks{nullptr, [&] { done = true; }});
  asio::write(visitor, asio::buffer(request));
  for (int i = 0; i < 500 && !done; ++i) io.run_for(10ms);
  EXPECT_TRUE(done);
  std::string got;
  boost::system::error_code ec;
  // Reads to the end of the stream, which relies on the server having closed its side; this is why
  // callers send "Connection: close". The error is left unchecked, since only the bytes matter
  // here.
  asio::read(visitor, asio::dynamic_buffer(got), ec);
  return got;
}

TEST(ServerConnectionWrites, ResponsesOnTheWire) {
  using W = fh::ResponseWriter;
  // 5000 is 0x1388, which is the chunk size line expected in the chunked cases below.
  const std::string big(5000, 'b');  // past the bytes held back for sniffing
  // contains and absent are substrings looked for anywhere in the raw bytes, while endsWith pins
  // the tail and so proves that nothing follows it. The respond closures stay in the table for the
  // whole loop, which keeps their captures valid while their coroutines are suspended.
  struct Case {
    const char* name;
    std::string method;
    std::function<fh::awaitable<void>(W&)> respond;
    std::vector<std::string> contains;
    std::string endsWith;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"sized", "GET",
       [](W& w) -> fh::awaitable<void> {
         // With a length set by the handler the body goes out unframed, so the word "chunked" must
         // not turn up anywhere.
         w.header().set("Content-Length", "5");
         co_await w.writeHeader(200);
         co_await w.write(asio::buffer("hello", 5));
       },
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"}, "\r\n\r\nhello", {"chunked"}},
      {"small, length computed", "GET",
       [](W& w) -> fh::awaitable<void> { co_await w.write(asio::buffer("hi there", 8)); },
       {"Content-Length: 8\r\n", "Content-Type: text/plain; charset=utf-8\r\n"}, "\r\n\r\nhi there", {}},
      {"chunked", "GET",
       [&big](W& w) -> fh::awaitable<void> {
         // Two writes of 5000 bytes without a declared length: each is expected as a chunk of its
         // own, followed by the closing zero chunk.
         co_await w.write(asio::buffer(big));
         co_await w.write(asio::buffer(big));
       },
       {"Transfer-Encoding: chunked\r\n", "\r\n1388\r\n" + big + "\r\n1388\r\n" + big + "\r\n"}, "\r\n0\r\n\r\n",
       {"Content-Length"}},
      {"an empty write between pieces", "GET",
       [&big](W& w) -> fh::awaitable<void> {
         co_await w.write(asio::buffer(big));
         // A chunk of size zero ends a chunked body, so an empty write must put nothing on the
         // wire. The expected text has the "3" chunk directly after the first one; a stray "0"
         // chunk here would cut "end" off.
         co_await w.write(asio::const_buffer());
         co_await w.write(asio::buffer("end", 3));
       },
       {"\r\n\r\n1388\r\n" + big + "\r\n3\r\nend\r\n"}, "\r\n0\r\n\r\n", {}},
      {"past the declared length", "GET",
       [&big](W& w) -> fh::awaitable<void> {
         // The first write uses up exactly the 5000 declared bytes, so one byte more would be read
         // by the client as the start of the next response.
         w.header().set("Content-Length", "5000");
         co_await w.write(asio::buffer(big));
         co_await w.write(asio::buffer("#", 1));  // refused; the connection is cut
       },
       {"Content-Length: 5000\r\n"}, "\r\n\r\n" + big, {"#"}},
      {"no body allowed", "GET",
       [](W& w) -> fh::awaitable<void> {
         // A 204 has no body by definition, so the "x" is dropped and neither a length nor a
         // chunked framing is announced.
         co_await w.writeHeader(204);
         co_await w.write(asio::buffer("x", 1));
       },
       {"HTTP/1.1 204 No Content\r\n"}, "\r\n\r\n", {"Content-Length", "chunked"}},
      {"HEAD", "HEAD",
       [](W& w) -> fh::awaitable<void> {
         // The answer to HEAD keeps the length a GET would have had, 5, but ends after the blank
         // line.
         w.header().set("Content-Length", "5");
         co_await w.write(asio::buffer("hello", 5));
       },
       {"Content-Length: 5\r\n"}, "\r\n\r\n", {"hello"}},
      {"nothing written", "GET", [](W&) -> fh::awaitable<void> { co_return; }, {"Content-Length: 0\r\n"},
       "\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    const std::string got =
        serveOnce(c.method + " / HTTP/1.1\r\nHost: t.example\r\nConnection: close\r\n\r\n",
                  [&](const fh::Request&, fh::RequestBody&, W& w) { return c.respond(w); });
    // The message is cut to 400 bytes because some responses here hold more than 10000 bytes of
    // filler.
    EXPECT_TRUE(got.ends_with(c.endsWith)) << c.name << ":\n" << got.substr(0, 400);
    for (const auto& part : c.contains) EXPECT_NE(got.find(part), std::string::npos) << c.name << ": " << part;
    for (const auto& part : c.absent) EXPECT_EQ(got.find(part), std::string::npos) << c.name << ": " << part;
  }
}

TEST(ServerConnectionWrites, AFlushedHeadReachesTheVisitorBeforeTheBody) {
  asio::io_context io;
  Socket visitor(io), served(io);
  asio::local::connect_pair(visitor, served);
  // A timer set to the far end of time never fires by itself, so it serves as a gate that opens
  // only at gate.cancel(). The handler waits with as_tuple, so the cancellation comes back as a
  // value and doesn't throw inside the handler.
  asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
  bool done = false;
  fh::serveHttp1(
      std::move(served), fh::ConnectionInfo{"127.0.0.1:1", true},
      [&](const fh::Request&, fh::RequestBody&, fh::ResponseWriter& w) -> fh::awaitable<void> {
        w.header().set("Content-Type", "text/event-stream");
        co_await w.writeHeader(200);
        // Sending the head now, before the body's size is known and without a declared length,
        // commits the response to chunked encoding.
        co_await w.flush();
        // The rest comes once the visitor has seen the head.
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await w.write(asio::buffer("data: 1\n\n", 9));
      },
      {}, fh::ServeHooks{nullptr, [&] { done = true; }});
  asio::write(visitor, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t.example\r\nConnection: close\r\n\r\n")));
  // This one thread both runs the server and reads as the visitor, so a blocking read with no data
  // yet would stop the server as well.
  visitor.non_blocking(true);
  std::string got;
  for (int i = 0; i < 500 && got.find("\r\n\r\n") == std::string::npos; ++i) {
    io.run_for(10ms);
    char buf[4096];
    boost::system::error_code ec;
    const auto n = visitor.read_some(asio::buffer(buf), ec);
    // When nothing has arrived, read_some sets an error and returns 0, so this appends nothing and
    // the loop runs the server for another 10 ms.
    got.append(buf, n);
  }
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos) << "the head was held back: " << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;  // nothing of the body yet
  // Only queues the end of the wait; the handler resumes and writes its body inside the run_for
  // calls that follow.
  gate.cancel();
  for (int i = 0; i < 500 && !done; ++i) io.run_for(10ms);
  // Back to blocking, as the final read has to wait for the end of the stream instead of stopping
  // at the first moment without data.
  visitor.non_blocking(false);
  std::string rest;
  boost::system::error_code ec;
  asio::read(visitor, asio::dynamic_buffer(rest), ec);
  // "data: 1\n\n" is 7 characters and 2 newlines, hence the chunk size 9, and then comes the
  // closing zero chunk.
  EXPECT_EQ(rest, "9\r\ndata: 1\n\n\r\n0\r\n\r\n");
}

}  // namespace
