#include "ferrovel/core/context.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using ferrovel::Context;

TEST(Context, CancellingAParentCancelsEveryDescendantButNotTheOtherWay) {
  auto root = Context::background();
  auto a = root.child();
  auto b = a.child();
  auto sibling = root.child();
  b.cancel();
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(a.cancelled());
  a.cancel();
  EXPECT_FALSE(sibling.cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
}

TEST(Context, SleepEndsAtOnceOnCancellation) {
  auto root = Context::background();
  auto c = root.child();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.sleep_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_FALSE(c.sleep_for(1s));  // already cancelled: no wait at all
  EXPECT_TRUE(Context::background().sleep_for(1ms));
}

TEST(Context, OnCancelRunsOnceAndAtOnceWhenAlreadyCancelled) {
  auto c = Context::background();
  int calls = 0;
  auto reg = c.on_cancel([&] { ++calls; });
  c.cancel();
  c.cancel();
  EXPECT_EQ(calls, 1);
  auto late = c.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}
