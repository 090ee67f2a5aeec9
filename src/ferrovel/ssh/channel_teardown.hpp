#pragma once

// Beast's teardown customisation for ssh::Channel, found by argument-dependent
// lookup: Beast's WebSocket stream ends its transport through
// async_teardown(role, stream), and Beast's own overload for ssl::stream<Next>
// ends with async_teardown(role, next_layer). With these,
// websocket::stream<ssh::Channel> and websocket::stream<ssl::stream<ssh::Channel>>
// compose.

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/role.hpp>

#include "ferrovel/ssh/session.hpp"

namespace ferrovel::ssh {

namespace detail {

struct TeardownOp {
  Channel& channel;
  std::unique_ptr<std::array<char, 2048>> buf = std::make_unique<std::array<char, 2048>>();
  bool started = false;

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      channel.shutdown_send();
    } else if (ec) {
      channel.close();
      if (ec == boost::asio::error::eof) ec = {};
      self.complete(ec);
      return;
    }
    channel.async_read_some(boost::asio::buffer(*buf), std::move(self));
  }
};

}  // namespace detail

// Sends EOF, reads (and drops) what the peer still sends until its EOF, then
// closes the channel. Completes with success at the peer's EOF, else with the
// read's error (operation_aborted when cancelled, which closes the channel).
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type /*role*/, Channel& channel, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(error_code)>(detail::TeardownOp{channel}, handler, channel);
}

// The blocking form (Beast's synchronous close): a channel has no blocking
// reads, so it only closes.
inline void teardown(boost::beast::role_type /*role*/, Channel& channel, error_code& ec) {
  channel.close();
  ec = {};
}

}  // namespace ferrovel::ssh
