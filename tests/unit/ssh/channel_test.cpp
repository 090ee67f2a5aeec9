// ssh::Channel as an Asio stream against a real sshd: per-operation
// cancellation, TLS stacked on a channel, Beast's teardown.

#include "ferrovel/ssh/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>

#include <sys/socket.h>

#include "ferrovel/core/data_plane.hpp"
#include "unit/support/sshd.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ferrovel::ssh::Channel;
using ferrovel::ssh::error_code;
using tcp = asio::ip::tcp;

// Checks how a forwarded SSH channel behaves as an asynchronous stream when operations are
// cancelled, time out or meet the end of the connection. The fixture connects a session to a local
// sshd, asks it to listen on a port, and pairs an accepted channel with a plain TCP socket that
// dials that port. Tests act on one end and look at the other: the channel completes on the
// library's own threads and reports through promises, while the socket is used with blocking
// calls. Parameterised fixtures repeat scenarios with the channel on separate threads, by
// overriding one virtual that the set-up consults.
template <typename T>
std::optional<T> waitFor(std::future<T>& f, std::chrono::milliseconds limit = 10s) {
  // An empty result means the time ran out, so callers assert on it before they look at the value.
  // The future is then still valid and can be waited on again; after get() it is not.
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// One tunnel session on the sshd with a remote listener, and a visitor
// connected through it: `channel` is the visitor's forwarded connection. With
// separateThreads(), the channel's strand runs on the stream plane's threads
// (its hand-over buffers in use), as for a tunnel that ends TLS.
class ChannelTest : public ::testing::Test {
 protected:
  // Called from SetUp and not from a constructor, so the overrides in derived fixtures take
  // effect.
  virtual bool separateThreads() const { return false; }

  // The steps depend on each other: connect, then listen, then accept. A failed ASSERT leaves the
  // function early, and GoogleTest then skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(sshd_.running()) << "sshd did not start";
    auto key = ferrovel::ssh::parsePrivateKey(sshd_.client_key);
    ASSERT_TRUE(key.has_value()) << key.error();
    ferrovel::ssh::Session::ChannelContexts contexts;
    // Left empty, contexts gives the session no separate place for its channels. The lambda
    // returns a reference, so its return type is spelled out; a deduced one would be a copy, which
    // io_context does not allow.
    if (separateThreads()) contexts = []() -> asio::io_context& { return ferrovel::streamPlane(); };
    session_ = ferrovel::ssh::Session::create(ferrovel::dataPlane(), {}, std::move(contexts));

    ferrovel::ssh::ConnectSettings cs;
    cs.host = "127.0.0.1";
    cs.port = static_cast<std::uint16_t>(sshd_.port);
    cs.user = sshd_.user;
    cs.key = *key;
    // A default Result counts as success, so the host key of the sshd started by this fixture is
    // accepted whatever it is.
    cs.verify_host_key = [](ssh_key_struct*, const ferrovel::Context&) -> ferrovel::ssh::Session::Result {
      return {};
    };
    auto cf = session_->async_connect(cs, asio::use_future);
    auto ce = waitFor(cf);
    ASSERT_TRUE(ce.has_value()) << "connect did not finish";
    ASSERT_TRUE(ce->has_value()) << ce->error().message;

    const int port = testsupport::Sshd::free_port();
    auto lf = session_->async_listen_forward("127.0.0.1", port, asio::use_future);
    auto le = waitFor(lf);
    ASSERT_TRUE(le.has_value()) << "listen did not finish";
    ASSERT_TRUE(le->has_value()) << le->error().message;

    std::promise<Channel> accepted;
    auto af = accepted.get_future();
    // The accept is pending before the visitor dials. The handler runs on another thread and
    // writes to the local promise, which is why the test thread waits for the future before it
    // goes on.
    session_->async_accept([&](error_code ec, Channel ch) {
      EXPECT_FALSE(ec) << ec.message();
      accepted.set_value(std::move(ch));
    });
    // This returns once the TCP connection to the listener stands, which says nothing yet about
    // the channel; that arrives through the accept above.
    visitor_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ASSERT_EQ(af.wait_for(10s), std::future_status::ready) << "no forwarded channel";
    channel_ = af.get();
    ASSERT_TRUE(channel_.valid());
  }

  void TearDown() override {
    // The channel is let go before its session shuts down. In tests that moved it away, this just
    // assigns over a moved-from object.
    channel_ = Channel();
    // Null when SetUp stopped before it created the session.
    if (session_) {
      session_->async_shutdown(asio::use_future).wait_for(5s);
    }
  }

  // What the visitor reads until the end of its connection (bounded).
  std::string visitorReadsToEnd() {
    std::string got;
    std::array<char, 4096> buf{};
    visitor_.non_blocking(false);
    struct timeval tv{10, 0};
    ::setsockopt(visitor_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      error_code ec;
      const std::size_t n = visitor_.read_some(asio::buffer(buf), ec);
      // Appending before the check is harmless on an error, since n is then 0.
      got.append(buf.data(), n);
      if (ec) {
        // Kept so that a test can tell an orderly end (eof) from a reset or another failure, which
        // the returned bytes alone would not show.
        visitorEnd_ = ec;
        return got;
      }
    }
  }

  // Declared first and so destroyed last: the server outlives the session, the channel and the
  // visitor.
  testsupport::Sshd sshd_;
  std::shared_ptr<ferrovel::ssh::Session> session_;
  // Never run, because the visitor uses blocking calls only. It must stay above visitor_, which is
  // built from it and has to be destroyed before it.
  asio::io_context visitorIo_;
  tcp::socket visitor_{visitorIo_};
  Channel channel_;
  // Set only by visitorReadsToEnd(); until then it holds the default, which reads as success.
  error_code visitorEnd_;
};

// One kind of cancellation and what it should leave behind. Both kinds of outcome expect the read
// to be aborted; they differ in whether the channel can still be used.
struct CancelCase {
  const char* name;
  asio::cancellation_type type;
  bool closes;  // the channel is closed with the operation
  bool separate = false;
};

class ChannelCancelTest : public ChannelTest, public ::testing::WithParamInterface<CancelCase> {
  bool separateThreads() const override { return GetParam().separate; }
};

TEST_P(ChannelCancelTest, PendingReadCompletesWithOperationAborted) {
  const CancelCase& c = GetParam();
  asio::cancellation_signal signal;
  std::array<char, 64> buf{};
  std::promise<error_code> read;
  auto rf = read.get_future();
  // The visitor has sent nothing, so the read stays pending until the signal is emitted. The
  // signal, buffer and promise are locals that the operation refers to, hence the wait before
  // going on.
  channel_.async_read_some(asio::buffer(buf),
                           asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
                             read.set_value(ec);
                           }));
  // Emitted where the handler runs, as Asio's operators do.
  asio::post(channel_.get_executor(), [&] { signal.emit(c.type); });
  auto ec = waitFor(rf);
  ASSERT_TRUE(ec.has_value()) << "the read was not cancelled";
  EXPECT_EQ(*ec, asio::error::operation_aborted);

  if (c.closes) {
    EXPECT_EQ(visitorReadsToEnd(), "");
    EXPECT_EQ(visitorEnd_, asio::error::eof);
    return;
  }
  // Nothing was consumed and the channel stays open: it delivers the next
  // bytes.
  asio::write(visitor_, asio::buffer(std::string("after")));
  std::promise<std::string> next;
  auto nf = next.get_future();
  channel_.async_read_some(asio::buffer(buf), [&](error_code rec, std::size_t n) {
    // On failure the error text takes the place of the data, so the comparison with "after" fails
    // and prints the reason.
    next.set_value(rec ? rec.message() : std::string(buf.data(), n));
  });
  auto got = waitFor(nf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "after");
}

// Three cancellation types, each with both thread arrangements. Only terminal expects the channel
// to close. The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Types, ChannelCancelTest,
                         ::testing::Values(CancelCase{"terminal", asio::cancellation_type::terminal, true},
                                           CancelCase{"partial", asio::cancellation_type::partial, false},
                                           CancelCase{"total", asio::cancellation_type::total, false},
                                           CancelCase{"terminalSeparate", asio::cancellation_type::terminal, true, true},
                                           CancelCase{"partialSeparate", asio::cancellation_type::partial, false, true},
                                           CancelCase{"totalSeparate", asio::cancellation_type::total, false, true}),
                         [](const ::testing::TestParamInfo<CancelCase>& param) { return std::string(param.param.name); });

TEST_F(ChannelTest, TlsHandshakeToSilentPeerEndsAtItsTimeout) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The test keeps its own reference to the stream until it returns. The end that the visitor sees
  // below therefore comes from the cancelled handshake and not from the channel's destruction.
  auto tls = std::make_shared<asio::ssl::stream<Channel>>(std::move(channel_), ctx);
  static constexpr auto limit = 300ms;
  std::promise<std::pair<std::size_t, std::chrono::steady_clock::duration>> outcome;
  auto of = outcome.get_future();
  const auto ex = tls->get_executor();
  asio::co_spawn(
      ex,
      [tls, &outcome]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // With as_tuple an error is a plain result, not an exception. The || operator waits for
        // the first operation that does not throw, so a handshake that failed early would win with
        // index 0 instead of being passed over.
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        const auto start = std::chrono::steady_clock::now();
        // The operator cancels the loser and resumes only when both operations have completed, so
        // a handshake that ignored the cancellation would keep the outcome from being set. Index 0
        // is the handshake, 1 the timer.
        auto r = co_await (tls->async_handshake(asio::ssl::stream_base::client, tuple) || timer.async_wait(tuple));
        outcome.set_value({r.index(), std::chrono::steady_clock::now() - start});
      },
      asio::detached);
  auto got = waitFor(of);
  ASSERT_TRUE(got.has_value()) << "the handshake did not end";
  EXPECT_EQ(got->first, 1u) << "the time-out should have ended it";
  EXPECT_GE(got->second, limit);
  // The visitor got the ClientHello, then the channel was closed.
  const std::string seen = visitorReadsToEnd();
  ASSERT_FALSE(seen.empty());
  // A TLS record that carries a handshake message starts with this byte.
  EXPECT_EQ(seen[0], '\x16');
  EXPECT_EQ(visitorEnd_, asio::error::eof);
}

TEST_F(ChannelTest, TeardownSendsEofAndWaitsForThePeersEnd) {
  std::promise<error_code> done;
  auto df = done.get_future();
  using ferrovel::ssh::async_teardown;
  async_teardown(boost::beast::role_type::server, channel_, [&](error_code ec) { done.set_value(ec); });
  // The visitor sees the end of data, may still send, then closes.
  std::array<char, 16> buf{};
  error_code ec;
  // Blocks until the channel's end of data arrives; the visitor's own sending side is still open.
  visitor_.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(df.wait_for(100ms), std::future_status::timeout) << "teardown must wait for the peer";
  // These bytes come after our end of data, so the teardown has to get past them to reach the
  // visitor's EOF.
  asio::write(visitor_, asio::buffer(std::string("late")));
  visitor_.shutdown(tcp::socket::shutdown_send);
  auto result = waitFor(df);
  ASSERT_TRUE(result.has_value()) << "teardown did not finish";
  // The peer's EOF is the expected finish here and is reported as success, not as
  // asio::error::eof.
  EXPECT_FALSE(*result) << result->message();
}

// The wait for the peer's close ends with the channel, however it ends;
// an EOF alone does not end it.
struct PeerCloseCase {
  const char* name;
  const char* how;  // "peer", "here", "lost", "cancel"
  // A default error_code means that the wait ends without an error, which is the result for a
  // close by the peer.
  error_code expected;
  bool separate = false;
};

class ChannelPeerCloseTest : public ChannelTest, public ::testing::WithParamInterface<PeerCloseCase> {
  bool separateThreads() const override { return GetParam().separate; }
};

TEST_P(ChannelPeerCloseTest, WaitEndsWithTheChannel) {
  const PeerCloseCase& c = GetParam();
  asio::cancellation_signal signal;
  std::promise<error_code> waited;
  auto wf = waited.get_future();
  channel_.async_wait_peer_close(
      asio::bind_cancellation_slot(signal.slot(), [&](error_code ec) { waited.set_value(ec); }));
  // Made a std::string so that == compares the text and not the pointers.
  const std::string how = c.how;
  if (how == "peer") {
    // The visitor's end brings an EOF only: the wait goes on.
    visitor_.shutdown(tcp::socket::shutdown_send);
    std::array<char, 16> buf{};
    std::promise<error_code> eof;
    auto ef = eof.get_future();
    channel_.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) { eof.set_value(ec); });
    auto ec = waitFor(ef);
    ASSERT_TRUE(ec.has_value());
    EXPECT_EQ(*ec, asio::error::eof);
    EXPECT_EQ(wf.wait_for(200ms), std::future_status::timeout) << "an EOF is not a close";
    // Our EOF completes the exchange; the server then closes the channel.
    channel_.shutdown_send();
  } else if (how == "here") {
    channel_.close();
  } else if (how == "lost") {
    session_->close();
  } else {
    asio::post(channel_.get_executor(), [&] { signal.emit(asio::cancellation_type::total); });
  }
  auto ec = waitFor(wf);
  ASSERT_TRUE(ec.has_value()) << "the wait did not end";
  EXPECT_EQ(*ec, c.expected) << ec->message();
}

// The code tells the endings apart: none for the peer's close, connection_reset for a lost
// session, and operation_aborted both for a local close and for a cancelled wait.
INSTANTIATE_TEST_SUITE_P(
    Ends, ChannelPeerCloseTest,
    ::testing::Values(PeerCloseCase{"PeerCloses", "peer", error_code()},
                      PeerCloseCase{"ClosedHere", "here", asio::error::operation_aborted},
                      PeerCloseCase{"SessionLost", "lost", asio::error::connection_reset},
                      PeerCloseCase{"Cancelled", "cancel", asio::error::operation_aborted},
                      PeerCloseCase{"PeerClosesSeparate", "peer", error_code(), true},
                      PeerCloseCase{"ClosedHereSeparate", "here", asio::error::operation_aborted, true},
                      PeerCloseCase{"SessionLostSeparate", "lost", asio::error::connection_reset, true},
                      PeerCloseCase{"CancelledSeparate", "cancel", asio::error::operation_aborted, true}),
    [](const ::testing::TestParamInfo<PeerCloseCase>& param) { return std::string(param.param.name); });

// A channel on other threads than its session's reads ahead and writes
// behind. What the visitor sends arrives whole and in order, what is written
// reaches the visitor whole before the EOF that follows it, however the
// channel's end comes: an EOF, a close right after the writes, or the last
// handle let go with writes not yet handed over.
struct HandoverCase {
  const char* name;
  const char* end;  // "eof", "close", "drop"
};

class ChannelHandoverTest : public ChannelTest, public ::testing::WithParamInterface<HandoverCase> {
  bool separateThreads() const override { return true; }
};

TEST_P(ChannelHandoverTest, BytesArriveWholeBothWaysBeforeTheEnd) {
  constexpr std::size_t kSize = 3 << 20;
  std::string sent(kSize, '\0');
  // A varying pattern, so that lost, repeated or swapped pieces show up, as they would not with a
  // constant fill. The first bytes are 0, 187 and 119, taken from bits 13 to 20 of the product.
  for (std::size_t i = 0; i < kSize; ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 13);

  // Visitor -> channel: the channel side reads in small pieces (as TLS does),
  // everything up to the visitor's EOF.
  std::thread writer([&] {
    asio::write(visitor_, asio::buffer(sent));
    visitor_.shutdown(tcp::socket::shutdown_send);
  });
  auto channel = std::make_shared<Channel>(std::move(channel_));
  std::promise<std::string> received;
  auto rf = received.get_future();
  asio::co_spawn(
      channel->get_executor(),
      [channel, &received]() -> asio::awaitable<void> {
        std::string got;
        // The size does not divide the total: 3145728 bytes are 629 full buffers and 728 more, so
        // at least 630 reads are needed.
        std::array<char, 5000> buf{};
        for (;;) {
          auto [ec, n] = co_await channel->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          got.append(buf.data(), n);
          // Any error ends the loop, not just EOF; a stream cut short is caught by the comparison
          // with what was sent.
          if (ec) break;
        }
        received.set_value(std::move(got));
      },
      asio::detached);
  auto got = waitFor(rf, 30s);
  // Joined before the next ASSERT can return from the test, since destroying a joinable
  // std::thread terminates the process.
  writer.join();
  ASSERT_TRUE(got.has_value()) << "the channel did not read to the end";
  // Compared inside EXPECT_TRUE so that a failure prints the sizes and not two strings of 3 MiB.
  EXPECT_TRUE(*got == sent) << "received " << got->size() << " of " << kSize << " bytes, or altered";

  // Channel -> visitor: many small writes, then the end.
  const std::string end = GetParam().end;
  std::promise<error_code> wrote;
  auto wf = wrote.get_future();
  asio::co_spawn(
      channel->get_executor(),
      [channel, &sent, &wrote, end]() mutable -> asio::awaitable<void> {
        error_code failed;
        for (std::size_t off = 0; off < sent.size() && !failed;) {
          // 3145728 bytes make 1048 writes of 3000 and a last one of 1728.
          const std::size_t n = std::min<std::size_t>(3000, sent.size() - off);
          auto [ec, k] = co_await asio::async_write(*channel, asio::buffer(sent.data() + off, n),
                                                    asio::as_tuple(asio::use_awaitable));
          failed = ec;
          off += k;
        }
        // The end is asked for directly after the last write completes, while bytes may still wait
        // in the hand-over buffers.
        if (end == "eof") channel->shutdown_send();
        if (end == "close") channel->close();
        // Gives up the coroutine's reference only, which is why the lambda is mutable. Neither
        // shutdown_send() nor close() is called in this case, so the end has to come from the
        // Channel's destruction once the test drops its reference too.
        if (end == "drop") channel.reset();
        wrote.set_value(failed);
      },
      asio::detached);
  auto wec = waitFor(wf, 30s);
  ASSERT_TRUE(wec.has_value()) << "the writes did not finish";
  EXPECT_FALSE(*wec) << wec->message();
  channel.reset();
  // The visitor reads nothing before this point, so the writes had to complete into buffers along
  // the way. A much larger kSize could stall them until the 30 s limit.
  const std::string back = visitorReadsToEnd();
  EXPECT_EQ(visitorEnd_, asio::error::eof) << visitorEnd_.message();
  EXPECT_TRUE(back == sent) << "the visitor got " << back.size() << " of " << kSize << " bytes, or altered";
}

INSTANTIATE_TEST_SUITE_P(Ends, ChannelHandoverTest,
                         ::testing::Values(HandoverCase{"Eof", "eof"}, HandoverCase{"Close", "close"},
                                           HandoverCase{"Drop", "drop"}),
                         [](const ::testing::TestParamInfo<HandoverCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
