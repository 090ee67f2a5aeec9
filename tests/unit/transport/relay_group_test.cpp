// The relay group of a tunnel session: stopping every member, refusing
// late ones, and the bounded wait for them to leave.

#include "ferrovel/transport/relay_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ferrovel::RelayGroup;

// Runs drain(bound) on io; the result and how long it took.
struct Drained {
  std::optional<bool> result;
  std::chrono::steady_clock::duration took{};
};

void startDrain(asio::io_context& io, const std::shared_ptr<RelayGroup>& group, std::chrono::milliseconds bound,
                Drained& out) {
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, group->drain(bound), [&out, start](std::exception_ptr e, bool all) {
    out.result = e ? std::nullopt : std::optional<bool>(all);
    out.took = std::chrono::steady_clock::now() - start;
  });
}

// Members that leave when stopped (later, as a relay does once its
// streams are closed) are waited for; one that does not leave holds the
// wait up to its bound, no longer. After stopAll() nobody may join.
TEST(RelayGroup, StopsEveryMemberAndWaitsAtMostTheBound) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "one member never leaves" : "every member leaves");
    asio::io_context io;
    auto group = RelayGroup::create(io.get_executor());
    std::vector<std::unique_ptr<RelayGroup::Membership>> members(3);
    int stopped = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      members[i] = group->join([&, i] {
        ++stopped;
        if (stuck && i == 1) return;
        asio::post(io, [&, i] { members[i].reset(); });
      });
      ASSERT_NE(members[i], nullptr);
    }
    EXPECT_EQ(group->size(), 3u);

    group->stopAll();
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(group->join([] {}), nullptr) << "a stopped group takes no new member";
    group->stopAll();
    EXPECT_EQ(stopped, 3) << "each hook runs once";

    Drained d;
    startDrain(io, group, 300ms, d);
    io.run();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(*d.result, !stuck);
    EXPECT_EQ(group->size(), stuck ? 1u : 0u);
    if (stuck) {
      EXPECT_GE(d.took, 300ms);
      EXPECT_LT(d.took, 3s);
    } else {
      EXPECT_LT(d.took, 300ms);
    }
  }
}

TEST(RelayGroup, EmptyGroupDrainsAtOnce) {
  asio::io_context io;
  auto group = RelayGroup::create(io.get_executor());
  group->stopAll();
  Drained d;
  startDrain(io, group, 5s, d);
  io.run();
  EXPECT_EQ(d.result, true);
  EXPECT_LT(d.took, 1s);
}

}  // namespace
