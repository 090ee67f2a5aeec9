#pragma once

// The state behind a Session: the socket, libssh's session, the pending
// session-level operations and the channels. Lives on the session's strand.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ferrovel/ssh/detail/channel_impl.hpp"
#include "ferrovel/ssh/session.hpp"

namespace ferrovel::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Session::Impl {
  Session* self_ = nullptr;
  asio::io_context& io_;
  Strand strand_;
  SessionLimits limits_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer deadline_;

  ssh_session ssh_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_counter_struct stream_counter_{};
  ssh_counter_struct raw_counter_{};

  enum class Phase { idle, dialing, kex, verify, auth, serving, dead } phase_ = Phase::idle;
  bool closed_ = false;
  bool timed_out_ = false;
  std::string dead_reason_;
  // Set when the server broke the protocol in a way that ends the session
  // (data past a channel's window); settled by the next after_io().
  std::string protocol_error_;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool in_after_io_ = false;
  bool continue_posted_ = false;

  ConnectSettings settings_;
  std::function<void(std::optional<ConnectError>)> connect_handler_;

  struct Forward {
    std::string address;
    int port;
    std::function<void(std::optional<std::string>)> handler;
  };
  std::optional<Forward> forward_;
  // The listeners asked for (from the moment the request goes out): the only
  // ones whose forwarded channels are accepted.
  std::vector<std::pair<std::string, int>> listeners_;

  std::function<void(std::optional<std::string>)> keepalive_handler_;
  std::function<void(std::optional<std::string>)> keepalive_deferred_;
  std::uint64_t keepalive_mark_packets_ = 0;
  std::uint64_t keepalive_mark_bytes_ = 0;

  std::function<void(error_code, Channel)> accept_handler_;
  std::deque<std::shared_ptr<ChannelImpl>> accepted_;

  // Every channel not yet released; the handles own them.
  std::unordered_map<ssh_channel, std::weak_ptr<ChannelImpl>> channels_;
  std::vector<std::shared_ptr<ChannelImpl>> writers_waiting_;
  std::size_t queued_ = 0;

  Impl(asio::io_context& io, SessionLimits l)
      : io_(io), strand_(asio::make_strand(io)), limits_(l), resolver_(strand_), socket_(strand_), deadline_(strand_) {}

  ~Impl();

  std::shared_ptr<Session> shared() { return self_->shared_from_this(); }

  void forget_channels();

  // --- connect --------------------------------------------------------------
  void fail_connect(ConnectError::Stage stage, std::string msg);

  void start_connect(ConnectSettings settings, std::function<void(std::optional<ConnectError>)> h);

  void on_endpoints(std::expected<std::vector<tcp::endpoint>, std::string> r);

  std::string dial_error(error_code ec) const;

  void on_resolved(error_code ec, tcp::resolver::results_type results);

  void on_connected(error_code ec);

  void wait_handshake_io();

  void step_handshake();

  void on_verified(const std::optional<std::string>& refusal);

  void connected();

  // --- serving ----------------------------------------------------------------
  bool dead() const { return phase_ == Phase::dead; }

  bool pump();

  bool connection_gone();

  void after_io();

  void settle();

  void continue_later();

  void on_ready();

  bool arm();

  bool queue_wait(tcp::socket::wait_type type, bool& armed);

  void lost(const std::string& reason);

  void do_close();

  void do_shutdown();

  // --- global requests ------------------------------------------------------
  void step_forward();

  void finish_forward(Forward f, std::optional<std::string> outcome);

  void send_keepalive(std::function<void(std::optional<std::string>)> h);

  // --- incoming requests -------------------------------------------------------
  static int on_message(ssh_session, ssh_message msg, void* user);

  void start_accept(std::function<void(error_code, Channel)> h);

  void add_waiter(const std::shared_ptr<ChannelImpl>& c);
};

}  // namespace ferrovel::ssh
