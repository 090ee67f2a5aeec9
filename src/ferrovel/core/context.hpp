#pragma once

// The cancellation tree of the long-running client. A Context is a cheap,
// copyable handle; child() makes a context that is cancelled when its parent
// is (or on its own cancel()). Every wait in the control plane goes through
// sleep_for / wait_until so that cancellation ends it at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace ferrovel {

class Context {
 public:
  // A root context that is never cancelled unless cancel() is called.
  static Context background();

  // A context cancelled when this one is, or when its own cancel() is called.
  Context child() const;

  // Cancels this context and every descendant. Idempotent.
  void cancel() const;
  bool cancelled() const;

  // The stop token of this context (for std::stop_callback).
  std::stop_token token() const;

  // Waits for the duration; returns false when the context was cancelled
  // before it ran out (at once when it already is), true otherwise.
  bool sleep_for(std::chrono::nanoseconds d) const;

  // Waits until pred() is true (checked whenever notify() is called on this
  // context's tree or the deadline passes). Returns pred()'s last value;
  // false also when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred) const;

  // Wakes every wait_until on this context (used with shared state that the
  // predicate reads).
  void notify() const;

  // Runs fn once when the context is cancelled (at once when it already is).
  // The registration ends with the returned object.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  Registration on_cancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ferrovel
