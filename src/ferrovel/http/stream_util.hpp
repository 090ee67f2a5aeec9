#pragma once

// Small pieces shared by the servers and the upstream client over any
// AsyncStream: closing the lowest layer of a stack, and a stream handed over
// as a ByteStream (server.hpp) with the bytes already read delivered first.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrovel/http/server.hpp"

namespace ferrovel::http {

// Closes the lowest layer (socket or channel) of a stream stack, which makes
// every pending operation on the stack fail. Never throws.
template <typename S>
void closeLowest(S& s) {
  if constexpr (requires { s.next_layer(); }) {
    closeLowest(s.next_layer());
  } else if constexpr (requires(error_code& ec) { s.close(ec); }) {
    error_code ec;
    s.close(ec);
  } else {
    s.close();
  }
}

// Whether the calling coroutine's owner has cancelled it (terminal
// per-operation cancellation, as a connection's stop emits).
inline awaitable<bool> cancelledHere() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

template <typename Stream>
class StreamByteStream final : public ByteStream {
 public:
  StreamByteStream(std::shared_ptr<Stream> stream, std::string early)
      : stream_(std::move(stream)), early_(std::move(early)) {}
  ~StreamByteStream() override { close(); }

  awaitable<ReadResult> readSome(boost::asio::mutable_buffer buf) override {
    if (earlyPos_ < early_.size()) {
      const auto n = boost::asio::buffer_copy(
          buf, boost::asio::buffer(early_.data() + earlyPos_, early_.size() - earlyPos_));
      earlyPos_ += n;
      if (earlyPos_ == early_.size()) std::string().swap(early_), earlyPos_ = 0;
      co_return ReadResult{{}, n};
    }
    auto [ec, n] = co_await stream_->async_read_some(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return ReadResult{{}, n};
    co_return ReadResult{ec ? ec : boost::asio::error::eof, 0};
  }

  awaitable<error_code> writeAll(boost::asio::const_buffer buf) override {
    auto [ec, n] = co_await boost::asio::async_write(*stream_, buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    closeLowest(*stream_);
  }

 private:
  std::shared_ptr<Stream> stream_;
  std::string early_;
  std::size_t earlyPos_ = 0;
  bool closed_ = false;
};

}  // namespace ferrovel::http
