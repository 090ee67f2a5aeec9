#pragma once

// An SSH client session on the data plane (libssh in non-blocking mode driven
// by Boost.Asio). Its forwarded channels: channel.hpp; keys: keys.hpp.
//
// Threading: every libssh call for a session, and for every channel of it,
// runs on the session's strand. Public member functions may be called from any
// thread; they hand their work to the strand. Completions run on the
// handler's associated executor: by default the session's strand for the
// session's operations, the channel's own strand for a channel's. See docs/ssh-transport.md for the design.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ferrovel/core/context.hpp"
#include "ferrovel/core/error.hpp"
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
  // The trust decision on the server's host key: success trusts the key, an
  // error is the refusal. The key is valid during the call only. `check` is
  // cancelled when the handshake ends without waiting for the decision
  // (closed, timed out), so a decision that waits on the network gives up.
  // It runs on verify_executor, where it may block (the thread that waits
  // for the connect, say); without one on the session's strand, where it
  // must not.
  std::function<std::expected<void, Error>(ssh_key_struct* key, const Context& check)> verify_host_key;
  boost::asio::any_io_executor verify_executor;
  // Told (on the session's strand, one line of text each) what the session
  // refused from the server: forwarded channels for listeners it never asked
  // for, and the data past a channel's window that ends the session.
  std::function<void(const std::string&)> notice;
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
  // Where a forwarded channel's own strand lives (what is stacked on the
  // channel runs there): called once per channel.
  using ChannelContexts = std::function<boost::asio::io_context&()>;

  // The session runs on a strand of `io`. Each forwarded channel gets a
  // strand of its own on the io_context that `channels` names for it, by
  // default on `io` too.
  static std::shared_ptr<Session> create(boost::asio::io_context& io, SessionLimits limits = {},
                                         ChannelContexts channels = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The operations below are Asio initiating functions: any completion token
  // (a callback, use_awaitable, use_future, deferred). A completion never
  // runs inside the initiating call, not even an immediate result (that is
  // posted), and runs on the handler's associated executor, by default the
  // session's strand. Errors are ferrovel::Error values with the text shown
  // to the user.
  using Result = std::expected<void, Error>;
  using ResultHandler = boost::asio::any_completion_handler<void(Result)>;
  using AcceptHandler = boost::asio::any_completion_handler<void(error_code, Channel)>;
  using ShutdownHandler = boost::asio::any_completion_handler<void()>;

  // Dials, runs the key exchange, asks verify_host_key, authenticates with
  // the key. Errors of the kind Error::Kind::dial (the server was not
  // reached) or Error::Kind::handshake (everything after).
  template <typename Token>
  auto async_connect(ConnectSettings settings, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [self = shared_from_this()](auto handler, ConnectSettings s) {
          self->start_connect(std::move(s), ResultHandler(std::move(handler)));
        },
        token, std::move(settings));
  }

  // "tcpip-forward" with want-reply: success when the server accepted, else
  // the library's refusal text. Only forwarded channels whose listener
  // address and port are those of a request made here are accepted; the
  // rest are refused (and reported through the notice).
  template <typename Token>
  auto async_listen_forward(std::string address, int port, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [self = shared_from_this()](auto handler, std::string a, int p) {
          self->start_listen_forward(std::move(a), p, ResultHandler(std::move(handler)));
        },
        token, std::move(address), port);
  }

  // Next forwarded channel; connection_aborted once the session is closed or
  // lost. One accept at a time. Channels that arrived before are handed out
  // one per call, each completion posted, so a loop of accepts never nests.
  template <typename Token>
  auto async_accept(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, Channel)>(
        [self = shared_from_this()](auto handler) { self->start_accept(AcceptHandler(std::move(handler))); }, token);
  }

  // Sends an OpenSSH keep-alive request (want-reply). Success as soon as the
  // server is heard from after the request went out, else the transport
  // error's text. It never completes while nothing arrives: the caller
  // bounds the wait.
  template <typename Token>
  auto async_keepalive(Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [self = shared_from_this()](auto handler) { self->start_keepalive(ResultHandler(std::move(handler))); }, token);
  }

  // Sends the SSH disconnect (when still possible), frees every channel's
  // hold on the connection and closes the socket, then completes.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [self = shared_from_this()](auto handler) { self->start_shutdown(ShutdownHandler(std::move(handler))); },
        token);
  }

  // Shuts the TCP connection down at once: every pending and later
  // operation fails. Safe from any thread; idempotent.
  void close();

  boost::asio::any_io_executor get_executor() const;

 private:
  friend struct ChannelImpl;
  friend class Channel;
  struct Impl;
  Session(boost::asio::io_context& io, SessionLimits limits, ChannelContexts channels);
  void start_connect(ConnectSettings settings, ResultHandler handler);
  void start_listen_forward(std::string address, int port, ResultHandler handler);
  void start_accept(AcceptHandler handler);
  void start_keepalive(ResultHandler handler);
  void start_shutdown(ShutdownHandler handler);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrovel::ssh
