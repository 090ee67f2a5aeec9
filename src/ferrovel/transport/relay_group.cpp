/*
 * Keeps stop hooks in a mutex-guarded map and, once a stopped group empties, cancels the timer
 * that drain() waits on. Call stopAll() before drain(): without it, no departure wakes the wait
 * early.
 */
#include "ferrovel/transport/relay_group.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrovel {

namespace asio = boost::asio;

std::shared_ptr<RelayGroup> RelayGroup::create(asio::any_io_executor executor) {
  return std::shared_ptr<RelayGroup>(new RelayGroup(std::move(executor)));
}

RelayGroup::RelayGroup(asio::any_io_executor executor) : executor_(std::move(executor)), drained_(executor_) {}

std::unique_ptr<RelayGroup::Membership> RelayGroup::join(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  if (stopped_) return nullptr;
  const auto id = ++nextId_;
  members_.emplace(id, std::move(stop));
  return std::make_unique<Membership>(shared_from_this(), id);
}

void RelayGroup::stopAll() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under the lock join() takes, so a concurrent join either has its hook collected below or
    // gets null.
    stopped_ = true;
    hooks.reserve(members_.size());
    // Only the hooks are moved out; the entries stay, so size() still counts relays that are
    // ending.
    for (auto& [id, hook] : members_) hooks.push_back(std::move(hook));
  }
  // Outside the lock: a hook may end its relay (and so its membership) at
  // once.
  for (auto& hook : hooks) {
    if (hook) hook();
  }
}

void RelayGroup::leave(std::uint64_t id) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    members_.erase(id);
    last = members_.empty() && stopped_;
  }
  // Posted, so the cancel cannot fall between drain()'s size check and its wait on the strand;
  // self keeps the group alive until then.
  if (last) asio::post(executor_, [self = shared_from_this()] { self->drained_.cancel(); });
}

asio::awaitable<bool> RelayGroup::drain(std::chrono::nanoseconds bound) {
  drained_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(bound));
  if (size() == 0) co_return true;
  // Cancelled (by the last member leaving) before it expires: drained.
  auto [ec] = co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  // If the timer expires just as the last member leaves, the empty map still yields true.
  co_return ec == asio::error::operation_aborted || size() == 0;
}

std::size_t RelayGroup::size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

}  // namespace ferrovel
