#pragma once

// A forwarded channel of an SSH session as an Asio async stream. Its state
// lives on the session's strand (see session.hpp for the threading).

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace ferrovel::ssh {

using error_code = boost::system::error_code;

struct ChannelImpl;

// One forwarded channel: an AsyncStream (async_read_some / async_write_some).
// A read that finds the peer's end of data completes with asio::error::eof.
// Reads take the first non-empty buffer of the sequence; writes take up to 8
// buffers and may complete with fewer bytes than offered (as on a socket).
// Operations honour per-operation cancellation: terminal cancellation closes
// the channel (every pending operation completes with operation_aborted);
// partial and total cancellation end only the cancelled operation, with
// operation_aborted and nothing read or written.
// Handles are cheap to move; the channel is freed when the last one is gone.
// Beast's teardown customisation for it: ferrovel/ssh/channel_teardown.hpp.
class Channel {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = Channel;

  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelImpl> impl);
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  executor_type get_executor() const;
  lowest_layer_type& lowest_layer() { return *this; }
  bool valid() const { return impl_ != nullptr; }

  // The visitor's address and port as the server reported them.
  const std::string& originator() const;
  int originator_port() const;

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_](auto handler, boost::asio::mutable_buffer buf) {
          start_read(impl, buf, ReadHandler(std::move(handler)));
        },
        token, first);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteBuffers wb;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && wb.count < wb.bufs.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) wb.bufs[wb.count++] = b;
    }
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_](auto handler, WriteBuffers w) { start_write(impl, w, WriteHandler(std::move(handler))); }, token,
        wb);
  }

  // Waits for the end of the channel that reads and writes may not see (a
  // relay blocked on its other side): completes with success when the peer
  // closes the channel (its SSH close, not just EOF), connection_reset when
  // the session is lost, operation_aborted when the channel is closed here
  // or the wait is cancelled (terminal cancellation closes the channel, as
  // for reads and writes). One wait at a time.
  template <typename Token>
  auto async_wait_peer_close(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [impl = impl_](auto handler) { start_wait_close(impl, WaitHandler(std::move(handler))); }, token);
  }

  // Half-close: sends SSH EOF once every write before it is in the channel.
  void shutdown_send();
  // Ends the channel in both directions (EOF and close); pending operations
  // complete with operation_aborted. Idempotent.
  void close();

  using ReadHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using WaitHandler = boost::asio::any_completion_handler<void(error_code)>;
  struct WriteBuffers {
    std::array<boost::asio::const_buffer, 8> bufs{};
    std::size_t count = 0;
  };

 private:
  static void start_read(const std::shared_ptr<ChannelImpl>& impl, boost::asio::mutable_buffer buf, ReadHandler h);
  static void start_write(const std::shared_ptr<ChannelImpl>& impl, WriteBuffers bufs, WriteHandler h);
  static void start_wait_close(const std::shared_ptr<ChannelImpl>& impl, WaitHandler h);
  std::shared_ptr<ChannelImpl> impl_;
};

}  // namespace ferrovel::ssh

// Beast's teardown customisation for Channel, visible wherever Channel is.
#include "ferrovel/ssh/channel_teardown.hpp"
