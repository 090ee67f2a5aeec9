#pragma once

// An SSH client session on the data plane (libssh in non-blocking mode driven
// by Boost.Asio). Its forwarded channels: channel.hpp; keys: keys.hpp.
//
// Threading: every libssh call for a session, and for every channel of it,
// runs on the session's strand. Public member functions may be called from any
// thread; they hand their work to the strand. Session-level completions
// (connect, forward, accept, keep-alive) run on the session's strand; channel
// completions run on the handler's associated executor, by default the
// channel's own strand. See docs/ssh-transport.md for the design.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ferrovel/ssh/channel.hpp"
#include "ferrovel/ssh/keys.hpp"

namespace ferrovel::ssh {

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
  // Told (on the session's strand, one line of text each) what the session
  // refused from the server: forwarded channels for listeners it never asked
  // for, and the data past a channel's window that ends the session.
  std::function<void(const std::string&)> notice;
};

struct ConnectError {
  enum class Stage { dial, handshake };
  Stage stage;
  std::string message;
};

// Flow-control and liveness settings of a session.
struct SessionLimits {
  // Channel bytes handed to libssh while its socket output has not drained;
  // past this every writer waits until the output is flushed.
  std::size_t output_budget = 1 << 20;
  // Largest piece handed to libssh by one channel write.
  std::size_t max_write = 256 << 10;
  // Most bytes libssh may hold for one channel that no read has taken yet.
  // libssh grants a window of 1 280 000 bytes and tops it up when the window
  // plus what it holds falls under half of that, so a server that keeps to
  // its window never makes it hold more than about 1.9 MB. More is data sent
  // past the window: a protocol violation that ends the session.
  std::size_t max_channel_backlog = 4 << 20;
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
  // accepted, else the library's refusal text. Only forwarded channels whose
  // listener address and port are those of a request made here are
  // accepted; the rest are refused (and reported through the notice).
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
