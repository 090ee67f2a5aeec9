// The relay's upstream dial: what it reports when a dial fails.

#include "ferrovel/transport/relay.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<std::optional<std::string>> dialOutcome(std::string host, std::int64_t port) {
  auto dialled = co_await ferrovel::dialTcp(std::move(host), port);
  if (dialled) co_return std::nullopt;
  co_return dialled.error();
}

// Starts a dial on io; outcome becomes none on success, else the error text.
void startDial(asio::io_context& io, const std::string& host, std::int64_t port, std::optional<std::string>& outcome) {
  outcome = "not run";
  asio::co_spawn(io, dialOutcome(host, port), [&outcome](std::exception_ptr e, std::optional<std::string> result) {
    outcome = e ? std::optional<std::string>("exception") : std::move(result);
  });
}

std::optional<std::string> dial(const std::string& host, std::int64_t port) {
  asio::io_context io;
  std::optional<std::string> outcome;
  startDial(io, host, port, outcome);
  io.run();
  return outcome;
}

// Out of descriptors, the dial says so (it used to be reported as
// "operation canceled"); with descriptors back it works again.
TEST(DialTcp, ReportsTheRealReason) {
  asio::io_context io;
  tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = listening.local_endpoint().port();
  tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int gonePort = gone.local_endpoint().port();
  gone.close();

  EXPECT_EQ(dial("127.0.0.1", port), std::nullopt);
  EXPECT_EQ(dial("127.0.0.1", gonePort),
            "dial tcp 127.0.0.1:" + std::to_string(gonePort) + ": connect: connection refused");

  // The event loop's own descriptors exist before every other one is taken.
  asio::io_context inner;
  tcp::socket warm(inner);
  std::optional<std::string> outcome;
  startDial(inner, "127.0.0.1", port, outcome);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int i = 0; i < 1024; ++i) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    held.push_back(fd);
  }
  inner.run();
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(outcome, "dial tcp 127.0.0.1:" + std::to_string(port) + ": socket: too many open files");

  EXPECT_EQ(dial("127.0.0.1", port), std::nullopt);
}

}  // namespace
