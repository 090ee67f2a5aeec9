/*
 * Animates a progress line on a worker thread whose shared state lives on the heap. startSpinner
 * hands the worker a raw pointer to that state, which stays valid when the spinner object is
 * moved. stop() sets the flag under the mutex, wakes the worker and joins it, so the state
 * outlives the thread.
 */
#include "app/spinner.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/output.hpp"

namespace app {

struct spinner::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;  // set by stop(); the task erases its line and ends
  std::thread task;   // joining it is waiting for "stopped"
};

spinner::spinner(std::unique_ptr<State> state) : state_(std::move(state)) {}
spinner::spinner(spinner&&) noexcept = default;
spinner& spinner::operator=(spinner&& other) noexcept {
  if (this != &other) {
    // The old worker must be joined before its state is replaced, since destroying a joinable
    // std::thread terminates the program.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
spinner::~spinner() { stop(); }

void spinner::stop() {
  // Covers a moved-from spinner, which has no state, and a repeated call, whose thread is already
  // joined.
  if (!state_ || !state_->task.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->wake.notify_all();
  state_->task.join();
}

spinner startSpinner(std::string message, SpinnerSettings settings) {
  auto state = std::make_unique<spinner::State>();
  auto write = settings.write ? std::move(settings.write) : [](std::string_view s) {
    cli::writeOut(s);
  };
  state->task = std::thread([s = state.get(), message = std::move(message), write = std::move(write),
                             interval = settings.interval] {
    static constexpr char frames[] = {'|', '/', '-', '\\'};
    std::size_t frame = 0;
    auto next_tick = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(s->mutex);
    while (!s->done) {
      if (s->wake.wait_until(lock, next_tick, [s] { return s->done; })) break;
      // Like a ticker: a late tick is shown once, and the next is one interval on.
      next_tick += interval;
      const auto now = std::chrono::steady_clock::now();
      // With a 100 ms interval, a tick due at 100 but handled at 350 would next be due at 200; it
      // is moved to 450 instead of catching up in a burst.
      if (next_tick <= now) next_tick = now + interval;
      // Writing happens outside the lock, so a slow write does not keep stop() from setting the
      // flag.
      lock.unlock();
      write("\r" + message + " " + frames[frame]);
      frame = (frame + 1) % 4;
      lock.lock();
    }
    lock.unlock();
    write("\r\x1b[K");
  });
  return spinner(std::move(state));
}

}  // namespace app
