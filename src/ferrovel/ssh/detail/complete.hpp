#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace ferrovel::ssh::detail {

// Never completes inline: the handler runs later on its associated executor
// (the channel's strand when it has none).
// The cancellation slot the operation filled is emptied there, right before
// the handler runs, where the caller may emit on it.
template <typename Handler, typename... Args>
void complete_with(Handler h, const boost::asio::any_io_executor& fallback, Args... args) {
  auto ex = boost::asio::get_associated_executor(h, fallback);
  boost::asio::post(fallback, [h = std::move(h), ex = std::move(ex), ... args = std::move(args)]() mutable {
    boost::asio::dispatch(ex, [h = std::move(h), ... args = std::move(args)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(args)...);
    });
  });
}

// Reads and writes.
template <typename Handler>
void complete(Handler h, const boost::asio::any_io_executor& fallback, boost::system::error_code ec, std::size_t n) {
  complete_with(std::move(h), fallback, ec, n);
}

// Waits.
template <typename Handler>
void complete(Handler h, const boost::asio::any_io_executor& fallback, boost::system::error_code ec) {
  complete_with(std::move(h), fallback, ec);
}

}  // namespace ferrovel::ssh::detail
