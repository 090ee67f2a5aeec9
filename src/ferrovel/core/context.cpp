/*
 * Builds the cancellation tree on std::stop_source. Each State owns a stop source and the mutex
 * and condition variable of its waits; a child registers a stop callback with its parent's source,
 * so cancelling runs down the tree on the cancelling thread.
 */
#include "ferrovel/core/context.hpp"

#include <optional>

namespace ferrovel {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable cv;
  // Keeps the link to the parent alive for as long as this context lives.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::shared_ptr<State> parent;  // so the parent outlives the link
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
  auto st = std::make_shared<State>();
  st->parent = s_;
  // A strong reference here would make the State keep itself alive.
  std::weak_ptr<State> weak = st;
  st->parent_link.emplace(s_->source.get_token(), std::function<void()>([weak] {
                            if (auto c = weak.lock()) Context(c).cancel();
                          }));
  return Context(st);
}

void Context::cancel() const {
  if (s_->source.request_stop()) {
    // Taking mu closes the gap between a waiter's check of the flag and its wait, where the
    // wake-up would be lost.
    std::lock_guard lock(s_->mu);
    s_->cv.notify_all();
  }
}

bool Context::cancelled() const { return s_->source.stop_requested(); }

std::stop_token Context::token() const { return s_->source.get_token(); }

bool Context::sleep_for(std::chrono::nanoseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(s_->mu);
  while (!cancelled()) {
    if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return !cancelled();
  }
  return false;
}

// pred runs under mu, so it must not call notify() on this context; it is tested before the cancel
// flag, so a true pred wins.
bool Context::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred) const {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (pred()) return true;
    if (cancelled()) return false;
    if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return pred();
  }
}

void Context::notify() const {
  std::lock_guard lock(s_->mu);
  s_->cv.notify_all();
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(s_->source.get_token(), std::move(fn));
}

}  // namespace ferrovel
