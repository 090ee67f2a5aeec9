#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "app/spinner.hpp"
#include "app/tabwriter.hpp"

namespace {

struct Recorder {
  std::mutex mutex;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mutex);
      text.append(s);
    };
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

}  // namespace

TEST(Spinner, StoppedBeforeTheFirstTickOnlyClearsTheLine) {
  Recorder out;
  auto s = app::startSpinner("Creating tunnel...", {std::chrono::milliseconds(1000), out.sink()});
  s.stop();
  EXPECT_EQ(out.get(), "\r\x1b[K");
  s.stop();  // a second stop does nothing
  EXPECT_EQ(out.get(), "\r\x1b[K");
}

TEST(Spinner, CyclesFramesAndTheLineIsClearWhenStopReturns) {
  Recorder out;
  auto s = app::startSpinner("Working", {std::chrono::milliseconds(5), out.sink()});
  // Wait (bounded) for at least six frames.
  for (int i = 0; i < 400 && out.get().size() < 6 * 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.stop();
  const std::string text = out.get();
  ASSERT_TRUE(text.ends_with("\r\x1b[K")) << text;
  const std::string frames = text.substr(0, text.size() - 4);
  ASSERT_GE(frames.size(), 60u);
  ASSERT_EQ(frames.size() % 10, 0u);
  const char cycle[] = {'|', '/', '-', '\\'};
  for (std::size_t i = 0; i * 10 < frames.size(); ++i) {
    EXPECT_EQ(frames.substr(i * 10, 10), std::string("\rWorking ") + cycle[i % 4]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(out.get(), text) << "nothing may be written after stop returns";
}

TEST(Spinner, DestructionStopsIt) {
  Recorder out;
  { auto s = app::startSpinner("x", {std::chrono::milliseconds(1000), out.sink()}); }
  EXPECT_EQ(out.get(), "\r\x1b[K");
}

TEST(TabWriter, AlignsColumnsByCharactersAndLeavesTheLastColumnUnpadded) {
  app::TabWriter w(0, 2);
  w.write("DOMAIN\tTARGET\tUPSTREAM\n");
  w.write("a.example.com\tlocalhost:80\t\xE2\x80\x94\n");
  w.write("b\tx:1\tHTTP 200\n");
  EXPECT_EQ(w.flush(),
            "DOMAIN         TARGET        UPSTREAM\n"
            "a.example.com  localhost:80  \xE2\x80\x94\n"
            "b              x:1           HTTP 200\n");

  w.write("\xE2\x80\x94\tx\n");
  w.write("ab\ty\n");
  EXPECT_EQ(w.flush(), "\xE2\x80\x94   x\nab  y\n");
}

TEST(TabWriter, ColumnBlocksEndAtLinesWithoutThatColumn) {
  app::TabWriter w(0, 2);
  w.write("a\tb\tc\nxx\naaaa\tb\n");
  EXPECT_EQ(w.flush(), "a  b  c\nxx\naaaa  b\n");
  w.write("a\t\tc\nlong\t\t\n");
  EXPECT_EQ(w.flush(), "a       c\nlong    \n");
  w.write("no newline\tat end");
  EXPECT_EQ(w.flush(), "no newline  at end");
  app::TabWriter min(8, 1);
  min.write("a\tb\n");
  EXPECT_EQ(min.flush(), "a       b\n");
}

TEST(TabWriter, RuneCount) {
  EXPECT_EQ(app::runeCount(""), 0u);
  EXPECT_EQ(app::runeCount("abc"), 3u);
  EXPECT_EQ(app::runeCount("\xE2\x80\x94"), 1u);
  EXPECT_EQ(app::runeCount("\xF0\x9F\x98\x80x"), 2u);
  EXPECT_EQ(app::runeCount("\xE2\x80"), 2u);  // truncated sequence: each byte counts
  EXPECT_EQ(app::runeCount("\xFF"), 1u);
}
