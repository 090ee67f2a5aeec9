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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ferrovel/ssh/detail/channel_impl.hpp"
#include "ferrovel/ssh/session.hpp"

namespace ferrovel::ssh {

namespace asio = boost::asio;

// Takes the handler out of its optional (moved, never move-assigned).
template <typename Handler>
Handler take(std::optional<Handler>& slot) {
  Handler h(std::move(*slot));
  slot.reset();
  return h;
}

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Session::Impl {
  Session* self_ = nullptr;
  asio::io_context& io_;
  Session::ChannelContexts channel_contexts_;  // where the channels' strands live; null: io_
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
  // Output is corked while serving: the packets of a strand turn are
  // written together by one posted flush (flush_posted_). When a flush
  // leaves bytes that the socket did not take (output_blocked_), the rest
  // waits for the socket to be writable.
  bool flush_posted_ = false;
  bool output_blocked_ = false;

  ConnectSettings settings_;
  // The host-key decision under way (cancelled when the connect ends first).
  std::optional<Context> verify_check_;
  // Pending handlers live in optionals: this Asio release's
  // any_completion_handler must never be move-assigned, only
  // move-constructed (take()).
  std::optional<Session::ResultHandler> connect_handler_;

  struct Forward {
    std::string address;
    int port;
    Session::ResultHandler handler;
  };
  std::optional<Forward> forward_;
  // The listeners asked for (from the moment the request goes out): the only
  // ones whose forwarded channels are accepted.
  std::vector<std::pair<std::string, int>> listeners_;

  std::optional<Session::ResultHandler> keepalive_handler_;
  std::optional<Session::ResultHandler> keepalive_deferred_;
  std::uint64_t keepalive_mark_packets_ = 0;
  std::uint64_t keepalive_mark_bytes_ = 0;

  std::optional<Session::AcceptHandler> accept_handler_;
  std::deque<std::shared_ptr<ChannelImpl>> accepted_;

  // Every channel not yet released; the handles own them.
  std::unordered_map<ssh_channel, std::weak_ptr<ChannelImpl>> channels_;
  std::vector<std::shared_ptr<ChannelImpl>> writers_waiting_;
  // Reads that took data during the current pump; completed when it ends.
  std::vector<std::shared_ptr<ChannelImpl>> reads_filled_;
  std::size_t queued_ = 0;

  Impl(asio::io_context& io, SessionLimits l, Session::ChannelContexts channels)
      : io_(io),
        channel_contexts_(std::move(channels)),
        strand_(asio::make_strand(io)), limits_(l), resolver_(strand_), socket_(strand_), deadline_(strand_) {}

  ~Impl();

  std::shared_ptr<Session> shared() { return self_->shared_from_this(); }

  void forget_channels();

  // --- connect --------------------------------------------------------------
  void fail_connect(Error::Kind kind, std::string msg);

  void start_connect(ConnectSettings settings, Session::ResultHandler h);

  void on_endpoints(std::expected<std::vector<tcp::endpoint>, std::string> r);

  std::string dial_error(error_code ec) const;

  void on_resolved(error_code ec, tcp::resolver::results_type results);

  void on_connected(error_code ec);

  void wait_handshake_io();

  void step_handshake();

  void on_verified(const Session::Result& trusted);

  void connected();

  // --- serving ----------------------------------------------------------------
  bool dead() const { return phase_ == Phase::dead; }

  // Whether libssh holds output it has not written to the socket yet.
  bool output_pending() const { return (ssh_get_status(ssh_) & SSH_WRITE_PENDING) != 0; }

  bool pump();

  void complete_filled_reads();

  bool connection_gone();

  void after_io();

  void settle();

  void continue_later();

  void post_flush();

  void on_ready();

  bool arm();

  bool queue_wait(tcp::socket::wait_type type, bool& armed);

  void lost(const std::string& reason);

  void do_close();

  void do_shutdown();

  // --- global requests ------------------------------------------------------
  void step_forward();

  void finish_forward(Forward f, Session::Result outcome);

  void send_keepalive(Session::ResultHandler h);

  // --- incoming requests -------------------------------------------------------
  static int on_message(ssh_session, ssh_message msg, void* user);

  void start_accept(Session::AcceptHandler h);
  void start_listen_forward(std::string address, int port, Session::ResultHandler h);

  // Hands a result to a handler: always posted (never inline), to the
  // handler's associated executor, by default the strand.
  template <typename Handler, typename... Args>
  void post_completion(Handler h, Args... args) {
    asio::post(
        strand_, [h = std::move(h), ... args = std::move(args), fallback = asio::any_io_executor(strand_)]() mutable {
          auto ex = asio::get_associated_executor(h, fallback);
          asio::dispatch(
              ex, [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
        });
  }

  void add_waiter(const std::shared_ptr<ChannelImpl>& c);
};

}  // namespace ferrovel::ssh
