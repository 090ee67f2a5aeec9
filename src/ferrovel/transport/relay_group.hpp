#pragma once

// The per-channel relays of one tunnel session, held so that the session's
// teardown can end them: each relay joins with a hook that stops it, stays a
// member while it runs, and leaves when it is over. stopAll() runs every
// member's hook (and refuses new members); drain() then waits, at most a
// bound, until every member has left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ferrovel {

class RelayGroup : public std::enable_shared_from_this<RelayGroup> {
 public:
  // drain() runs on executor (the tunnel session's strand).
  static std::shared_ptr<RelayGroup> create(boost::asio::any_io_executor executor);

  // A relay's place in the group; it leaves when this is destroyed.
  class Membership {
   public:
    Membership(std::shared_ptr<RelayGroup> group, std::uint64_t id) : group_(std::move(group)), id_(id) {}
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership() { group_->leave(id_); }

   private:
    std::shared_ptr<RelayGroup> group_;
    std::uint64_t id_;
  };

  // Adds a relay with the hook that stops it (run at most once, on any
  // thread, while the relay is a member). Null once stopAll() has run: the
  // relay must not start.
  std::unique_ptr<Membership> join(std::function<void()> stop);

  // Runs every member's hook; later joins are refused. From any thread.
  void stopAll();

  // Waits until no member is left or `bound` has passed, on the group's
  // executor; true when every member left in time.
  boost::asio::awaitable<bool> drain(std::chrono::nanoseconds bound);

  std::size_t size() const;

 private:
  explicit RelayGroup(boost::asio::any_io_executor executor);
  void leave(std::uint64_t id);

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer drained_;  // on executor_; cancelled when the last member leaves
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::function<void()>> members_;
  std::uint64_t nextId_ = 0;
  bool stopped_ = false;
};

}  // namespace ferrovel
