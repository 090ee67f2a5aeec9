// ssh::Session's operations against a real sshd: completions never run
// inside the initiating call, so a loop that accepts again from its
// completion does not nest, however many channels wait.

#include "ferrovel/ssh/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrovel/core/data_plane.hpp"
#include "unit/support/sshd.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ferrovel::ssh::Channel;
using ferrovel::ssh::error_code;
using ferrovel::ssh::Session;

std::shared_ptr<Session> connectedSession(const testsupport::Sshd& sshd) {
  auto key = ferrovel::ssh::parsePrivateKey(sshd.client_key);
  EXPECT_TRUE(key.has_value());
  if (!key) return nullptr;
  auto session = Session::create(ferrovel::dataPlane());
  ferrovel::ssh::ConnectSettings cs;
  cs.host = "127.0.0.1";
  cs.port = static_cast<std::uint16_t>(sshd.port);
  cs.user = sshd.user;
  cs.key = *key;
  cs.verify_host_key = [](ssh_key_struct*, const ferrovel::Context&) -> Session::Result { return {}; };
  auto f = session->async_connect(cs, asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) return nullptr;
  auto r = f.get();
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? session : nullptr;
}

// Many forwarded channels queue in the session before anyone accepts; then
// a callback loop takes them, each completion starting the next accept.
TEST(SessionTest, AcceptOfManyQueuedChannelsNeverNests) {
  testsupport::Sshd sshd;
  ASSERT_TRUE(sshd.running()) << "sshd did not start";
  auto session = connectedSession(sshd);
  ASSERT_TRUE(session);
  const int port = testsupport::Sshd::free_port();
  auto listening = session->async_listen_forward("127.0.0.1", port, asio::use_future);
  ASSERT_EQ(listening.wait_for(20s), std::future_status::ready);
  auto l = listening.get();
  ASSERT_TRUE(l.has_value()) << l.error().message;

  // The visitors connect first; their channels open while nobody accepts.
  constexpr int kVisitors = 300;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.emplace_back(io);
    visitors.back().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  std::this_thread::sleep_for(2s);

  struct Loop {
    std::shared_ptr<Session> session;
    int accepted = 0;
    int depth = 0;
    int deepest = 0;
    bool inCall = false;
    bool inlineCompletion = false;
    std::vector<Channel> channels;
    std::promise<void> done;
    void next() {
      inCall = true;
      session->async_accept([this](error_code ec, Channel ch) {
        if (inCall) inlineCompletion = true;
        ++depth;
        deepest = std::max(deepest, depth);
        if (!ec) {
          channels.push_back(std::move(ch));
          if (++accepted == kVisitors) done.set_value();
          else next();
        }
        --depth;
      });
      inCall = false;
    }
  };
  auto loop = std::make_shared<Loop>();
  loop->session = session;
  auto all = loop->done.get_future();
  asio::post(session->get_executor(), [loop] { loop->next(); });
  ASSERT_EQ(all.wait_for(60s), std::future_status::ready) << "accepted " << loop->accepted << " of " << kVisitors;
  EXPECT_FALSE(loop->inlineCompletion);
  EXPECT_EQ(loop->deepest, 1);

  std::promise<void> closed;
  auto cf = closed.get_future();
  asio::post(session->get_executor(), [loop, &closed] {
    loop->channels.clear();
    closed.set_value();
  });
  cf.wait();
  session->async_shutdown(asio::use_future).wait_for(10s);
}

// An immediate result (a listener asked for on a session that is not
// connected) is posted too, never delivered inside the call.
TEST(SessionTest, ImmediateResultsArePosted) {
  auto session = Session::create(ferrovel::dataPlane());
  std::promise<std::pair<bool, Session::Result>> got;
  auto f = got.get_future();
  asio::post(session->get_executor(), [&] {
    auto inCall = std::make_shared<bool>(true);
    session->async_listen_forward("127.0.0.1", 1, [&, inCall](Session::Result r) { got.set_value({*inCall, r}); });
    *inCall = false;
  });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [inCall, r] = f.get();
  EXPECT_FALSE(inCall);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "not connected");
}

// The host-key decision runs on the executor the caller names (here the
// thread that waits for the connect; no thread is started for it), and it
// is told to give up when the connect ends first: a decision stuck on the
// network ends with the session's close.
TEST(SessionTest, HostKeyCheckRunsWhereAskedAndGivesUpWithTheConnect) {
  testsupport::Sshd sshd;
  ASSERT_TRUE(sshd.running()) << "sshd did not start";
  auto key = ferrovel::ssh::parsePrivateKey(sshd.client_key);
  ASSERT_TRUE(key.has_value());
  for (const bool closeDuringCheck : {false, true}) {
    SCOPED_TRACE(closeDuringCheck ? "closed during the check" : "check trusts the key");
    auto session = Session::create(ferrovel::dataPlane());
    asio::io_context control;
    std::thread::id checkedOn;
    std::atomic<bool> checking{false};
    std::atomic<bool> gaveUp{false};
    ferrovel::ssh::ConnectSettings cs;
    cs.host = "127.0.0.1";
    cs.port = static_cast<std::uint16_t>(sshd.port);
    cs.user = sshd.user;
    cs.key = *key;
    cs.verify_executor = control.get_executor();
    cs.verify_host_key = [&](ssh_key_struct*, const ferrovel::Context& check) -> Session::Result {
      checkedOn = std::this_thread::get_id();
      checking = true;
      if (!closeDuringCheck) return {};
      // A decision that waits (a re-fetch of the published key) until told
      // to give up; bounded in case it never is.
      if (!check.sleep_for(10s)) gaveUp = true;
      return std::unexpected(ferrovel::Error{"gave up"});
    };
    std::optional<Session::Result> result;
    session->async_connect(cs, asio::bind_executor(control, [&](Session::Result r) { result = std::move(r); }));
    std::thread closer;
    if (closeDuringCheck) {
      closer = std::thread([&] {
        for (int i = 0; i < 2000 && !checking; ++i) std::this_thread::sleep_for(5ms);
        session->close();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    {
      auto work = asio::make_work_guard(control);
      while (!result && std::chrono::steady_clock::now() - start < 20s) control.run_one_for(100ms);
    }
    if (closer.joinable()) closer.join();
    ASSERT_TRUE(result.has_value()) << "the connect did not finish";
    EXPECT_EQ(checkedOn, std::this_thread::get_id());
    if (closeDuringCheck) {
      EXPECT_TRUE(gaveUp) << "the check was not told to give up";
      ASSERT_FALSE(result->has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    } else {
      EXPECT_TRUE(result->has_value()) << result->error().message;
    }
    session->async_shutdown(asio::use_future).wait_for(5s);
  }
}

}  // namespace
