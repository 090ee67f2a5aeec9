/*
 * Turns SIGINT and SIGTERM into calls of a callback on an ordinary thread, where it is free of the
 * limits on signal handlers. The handler sends a byte through a pipe to the PosixWatch thread,
 * finding the pipe through g_write_fd. That single global serves one watch at a time, so watches
 * must not overlap.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/signals.hpp"

namespace platform {

namespace {

// The handler only writes one byte to a pipe (async-signal-safe); a thread of
// the watch reads it and calls the callback.
std::atomic<int> g_write_fd{-1};

extern "C" void on_signal_handler(int) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char b = 's';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class PosixWatch final : public InterruptWatch {
 public:
  explicit PosixWatch(std::function<void()> fn) : fn_(std::move(fn)) {
    if (::pipe(fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // The non-blocking write end lets the handler drop a byte when the pipe is full instead of
    // hanging.
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    // Published before the handlers are installed, so the first signal already finds the pipe.
    g_write_fd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = &on_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    thread_ = std::thread([this] { loop(); });
  }

  ~PosixWatch() override {
    // Without a pipe, no handler or thread was set up.
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // Handlers are restored first, then the descriptor is withdrawn, and the pipe is closed only
    // after the thread has ended. The byte wakes a blocked read, and join waits for a callback
    // still running.
    g_write_fd.store(-1);
    stop_.store(true);
    const char b = 'q';
    [[maybe_unused]] auto n = ::write(fds_[1], &b, 1);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  void loop() {
    for (;;) {
      char b = 0;
      const auto n = ::read(fds_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop_.load()) return;
      if (b == 's' && fn_) fn_();
    }
  }

  std::function<void()> fn_;
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptWatch> watch_interrupts(std::function<void()> on_signal) {
  return std::make_unique<PosixWatch>(std::move(on_signal));
}

}  // namespace platform
