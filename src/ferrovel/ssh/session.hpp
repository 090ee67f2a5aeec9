#pragma once

// An SSH client session on the data plane (libssh in non-blocking mode driven
// by Boost.Asio), and a forwarded channel as an asio async stream.
//
// Threading: every libssh call for a session, and for every channel of it,
// runs on the session's strand. Public member functions may be called from any
// thread; they hand their work to the strand. Session-level completions
// (connect, forward, accept, keep-alive) run on the session's strand; channel
// completions run on the handler's associated executor, by default the
// channel's own strand. See docs/ssh-transport.md for the design.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

struct ssh_key_struct;

namespace ferrovel::ssh {

using error_code = boost::system::error_code;
using KeyPtr = std::shared_ptr<ssh_key_struct>;

// Parses an unencrypted private key (PEM or OpenSSH format). Errors: the
// reason as text ("ssh: no key found", "ssh: this private key is passphrase
// protected", ...). Never touches the network or a terminal.
std::expected<KeyPtr, std::string> parsePrivateKey(std::string_view pem);

struct ConnectSettings {
  std::string host;  // dialled host (name or address)
  std::uint16_t port = 22;
  std::string user;
  KeyPtr key;
  // Comma-separated host-key algorithms to offer; empty: the library's list.
  std::string host_key_algorithms;
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(30);
  // The trust decision on the server's host key. Runs on a thread of its own
  // (it may block); returns the refusal text, or none to trust the key. The
  // key is valid during the call only.
  std::function<std::optional<std::string>(ssh_key_struct* key)> verify_host_key;
};

struct ConnectError {
  enum class Stage { dial, handshake };
  Stage stage;
  std::string message;
};

class Session;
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
        [impl = impl_](auto handler, WriteBuffers w) { start_write(impl, w, WriteHandler(std::move(handler))); },
        token, wb);
  }

  // Half-close: sends SSH EOF once every write before it is in the channel.
  void shutdown_send();
  // Ends the channel in both directions (EOF and close); pending operations
  // complete with operation_aborted. Idempotent.
  void close();

  using ReadHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  struct WriteBuffers {
    std::array<boost::asio::const_buffer, 8> bufs{};
    std::size_t count = 0;
  };

 private:
  static void start_read(const std::shared_ptr<ChannelImpl>& impl, boost::asio::mutable_buffer buf, ReadHandler h);
  static void start_write(const std::shared_ptr<ChannelImpl>& impl, WriteBuffers bufs, WriteHandler h);
  std::shared_ptr<ChannelImpl> impl_;
};

// Flow-control and liveness settings of a session.
struct SessionLimits {
  // Channel bytes handed to libssh while its socket output has not drained;
  // past this every writer waits until the output is flushed.
  std::size_t output_budget = 1 << 20;
  // Largest piece handed to libssh by one channel write.
  std::size_t max_write = 256 << 10;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(boost::asio::io_context& io, SessionLimits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Dials, runs the key exchange, asks verify_host_key, authenticates with
  // the key. The handler gets none on success.
  void async_connect(ConnectSettings settings, std::function<void(std::optional<ConnectError>)> handler);

  // "tcpip-forward" with want-reply. The handler gets none when the server
  // accepted, else the library's refusal text.
  void async_listen_forward(std::string address, int port, std::function<void(std::optional<std::string>)> handler);

  // Next forwarded channel; an error once the session is closed or lost.
  // One accept at a time.
  void async_accept(std::function<void(error_code, Channel)> handler);

  // Sends an OpenSSH keep-alive request (want-reply). The handler gets none
  // as soon as the server is heard from after the request went out, or the
  // transport error's text. It is never called while nothing arrives: the
  // caller bounds the wait.
  void async_keepalive(std::function<void(std::optional<std::string>)> handler);

  // Shuts the TCP connection down at once: every pending and later
  // operation fails. Safe from any thread; idempotent.
  void close();

  // Sends the SSH disconnect (when still possible), frees every channel's
  // hold on the connection and closes the socket; calls done afterwards on
  // the strand.
  void async_shutdown(std::function<void()> done);

  boost::asio::any_io_executor get_executor() const;

 private:
  friend struct ChannelImpl;
  friend class Channel;
  struct Impl;
  explicit Session(boost::asio::io_context& io, SessionLimits limits);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrovel::ssh

// Beast's teardown customisation for Channel, visible wherever Channel is.
#include "ferrovel/ssh/channel_teardown.hpp"
