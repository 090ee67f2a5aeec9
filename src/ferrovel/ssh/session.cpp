#include "ferrovel/ssh/session.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <libssh/server.h>

#include "ferrovel/core/dial_error.hpp"
#include "ferrovel/core/dns.hpp"
#include "ferrovel/core/log.hpp"
#include "ferrovel/ssh/detail/libssh_init.hpp"
#include "ferrovel/ssh/detail/session_impl.hpp"
#include "platform/platform.hpp"
#include "support/quote.hpp"

namespace ferrovel::ssh {

using detail::libssh_init_once;

// Input smaller than this per wake-up is acknowledged at once.
constexpr std::uint64_t kPromptAckBelow = 16 * 1024;
// libssh reads the socket in pieces of its MAX_BUF_SIZE: 4 KiB as the
// library comes, 64 KiB as we build it. A read below the smaller size
// emptied the socket, whichever library is linked.
constexpr std::uint64_t kShortestFullRead = 4 * 1024;

// ---------------------------------------------------------------------------
// Session::Impl

Session::Impl::~Impl() {
  forget_channels();
  if (event_ != nullptr) {
    if (ssh_ != nullptr) ssh_event_remove_session(event_, ssh_);
    ssh_event_free(event_);
  }
  if (ssh_ != nullptr) ssh_free(ssh_);
}

// Unhooks every channel from libssh (before libssh frees them itself).
void Session::Impl::forget_channels() {
  for (auto& [ch, weak] : channels_) {
    if (auto c = weak.lock()) {
      ssh_remove_channel_callbacks(ch, &c->callbacks_);
      c->released_ = true;
    }
  }
  channels_.clear();
}

// --- connect -----------------------------------------------------------------

void Session::Impl::fail_connect(Error::Kind kind, std::string msg) {
  if (!connect_handler_) return;
  deadline_.cancel();
  if (verify_check_) {
    verify_check_->cancel();
    verify_check_.reset();
  }
  auto h = take(connect_handler_);
  phase_ = Phase::dead;
  dead_reason_ = msg;
  error_code ignored;
  socket_.close(ignored);
  // libssh's own descriptor goes too: a handshake that timed out would
  // otherwise keep the connection (half-closed by the server) open for as
  // long as anything still refers to this session.
  if (ssh_ != nullptr && event_ == nullptr) {
    ssh_free(ssh_);
    ssh_ = nullptr;
  }
  post_completion(std::move(h), Session::Result(std::unexpect, Error{std::move(msg), kind}));
}

void Session::Impl::start_connect(ConnectSettings settings, Session::ResultHandler h) {
  settings_ = std::move(settings);
  if (connect_handler_ || phase_ != Phase::idle) {
    return post_completion(std::move(h),
                           Session::Result(std::unexpect, Error{"already connecting or connected", Error::Kind::dial}));
  }
  connect_handler_.emplace(std::move(h));
  if (closed_) return fail_connect(Error::Kind::dial, "operation was canceled");
  phase_ = Phase::dialing;
  auto self = shared();
  deadline_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(settings_.dial_timeout));
  deadline_.async_wait([self, this](error_code ec) {
    if (ec || phase_ != Phase::dialing) return;
    timed_out_ = true;
    resolver_.cancel();
    error_code ignored;
    socket_.close(ignored);
  });
  if (dns::installedServer()) {
    dns::resolveAsync(strand_, settings_.host, settings_.port, [self, this](auto r) { on_endpoints(std::move(r)); });
    return;
  }
  resolver_.async_resolve(
      settings_.host, std::to_string(settings_.port),
      [self, this](error_code ec, tcp::resolver::results_type results) { on_resolved(ec, std::move(results)); });
}

// The addresses that the process-wide DNS server gave.
void Session::Impl::on_endpoints(std::expected<std::vector<tcp::endpoint>, std::string> r) {
  if (!connect_handler_) return;
  if (timed_out_ || closed_) return fail_connect(Error::Kind::dial, dial_error({}));
  if (!r) return fail_connect(Error::Kind::dial, "dial tcp: " + r.error());
  auto self = shared();
  asio::async_connect(socket_, *r, [self, this](error_code cec, const tcp::endpoint&) { on_connected(cec); });
}

std::string Session::Impl::dial_error(error_code ec) const {
  std::string addr = settings_.host + ":" + std::to_string(settings_.port);
  if (timed_out_) return dialTimeoutError(addr);
  if (closed_) return dialCanceledError(addr);
  return dialConnectError(addr, ec);
}

void Session::Impl::on_resolved(error_code ec, tcp::resolver::results_type results) {
  if (!connect_handler_) return;
  if (ec || closed_) {
    std::string addr = settings_.host + ":" + std::to_string(settings_.port);
    if (timed_out_ || closed_) return fail_connect(Error::Kind::dial, dial_error(ec));
    return fail_connect(Error::Kind::dial, dialLookupError(settings_.host, ec));
  }
  auto self = shared();
  asio::async_connect(socket_, results, [self, this](error_code cec, const tcp::endpoint&) { on_connected(cec); });
}

void Session::Impl::on_connected(error_code ec) {
  if (!connect_handler_) return;
  deadline_.cancel();
  if (ec || closed_) return fail_connect(Error::Kind::dial, dial_error(ec));
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);

  phase_ = Phase::kex;
  timed_out_ = false;
  auto self = shared();
  deadline_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(settings_.handshake_timeout));
  deadline_.async_wait([self, this](error_code tec) {
    if (tec || !connect_handler_) return;
    timed_out_ = true;
    fail_connect(
        Error::Kind::handshake,
        "i/o timeout (no handshake within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.handshake_timeout).count()) +
            "s)");
  });

  libssh_init_once();
  ssh_ = ssh_new();
  if (ssh_ == nullptr) return fail_connect(Error::Kind::handshake, "out of memory");
  // libssh owns (and closes) a descriptor of its own; ours stays with asio
  // for readiness waits and for shutting the connection down.
  auto fd = platform::duplicate_socket(static_cast<platform::NativeSocket>(socket_.native_handle()));
  if (!fd) return fail_connect(Error::Kind::handshake, "cannot duplicate the socket: " + fd.error());
  socket_t lfd = static_cast<socket_t>(*fd);
  int no = 0;
  unsigned int port = settings_.port;
  ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(ssh_, SSH_OPTIONS_FD, &lfd);
  ssh_options_set(ssh_, SSH_OPTIONS_HOST, settings_.host.c_str());
  ssh_options_set(ssh_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(ssh_, SSH_OPTIONS_USER, settings_.user.c_str());
  if (!settings_.host_key_algorithms.empty()) {
    if (ssh_options_set(ssh_, SSH_OPTIONS_HOSTKEYS, settings_.host_key_algorithms.c_str()) != SSH_OK) {
      return fail_connect(Error::Kind::handshake, ssh_get_error(ssh_));
    }
  }
  ssh_set_blocking(ssh_, 0);
  ssh_set_counters(ssh_, &stream_counter_, &raw_counter_);
  ssh_set_message_callback(ssh_, &Impl::on_message, this);
  step_handshake();
}

void Session::Impl::wait_handshake_io() {
  auto self = shared();
  if (!read_armed_) {
    read_armed_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self, this](error_code ec) {
      read_armed_ = false;
      if (ec) return;
      if (phase_ == Phase::serving) on_ready();  // a wait left from the handshake
      else step_handshake();
    });
  }
  if ((ssh_get_poll_flags(ssh_) & SSH_WRITE_PENDING) != 0 && !write_armed_) {
    write_armed_ = true;
    socket_.async_wait(tcp::socket::wait_write, [self, this](error_code ec) {
      write_armed_ = false;
      if (ec) return;
      if (phase_ == Phase::serving) on_ready();
      else step_handshake();
    });
  }
}

void Session::Impl::step_handshake() {
  if (!connect_handler_) return;
  if (closed_) return fail_connect(Error::Kind::handshake, "operation was canceled");
  switch (phase_) {
    case Phase::kex: {
      const int rc = ssh_connect(ssh_);
      if (rc == SSH_AGAIN) return wait_handshake_io();
      if (rc != SSH_OK) return fail_connect(Error::Kind::handshake, ssh_get_error(ssh_));
      phase_ = Phase::verify;
      ssh_key key = nullptr;
      if (ssh_get_server_publickey(ssh_, &key) != SSH_OK || key == nullptr) {
        return fail_connect(Error::Kind::handshake, "no host key from the server");
      }
      // The decision may wait on the network (a key re-fetch): it runs where
      // the caller said (off the data plane), and is told to give up when
      // the connect ends first.
      const auto check = Context::background();
      verify_check_ = check;
      auto decide = [self = shared(), this, key, verify = settings_.verify_host_key, check] {
        Session::Result trusted(std::unexpect, Error{"no host key verifier"});
        try {
          if (verify) trusted = verify(key, check);
        } catch (...) {
          logException("host-key check", std::current_exception());
          trusted = Session::Result(std::unexpect, Error{"cannot check the host key"});
        }
        ssh_key_free(key);
        asio::post(strand_, [self, this, trusted = std::move(trusted)] { on_verified(trusted); });
      };
      if (settings_.verify_executor) {
        asio::post(settings_.verify_executor, std::move(decide));
      } else {
        decide();
      }
      return;
    }
    case Phase::auth: {
      const int rc = ssh_userauth_publickey(ssh_, nullptr, settings_.key.get());
      if (rc == SSH_AUTH_AGAIN) return wait_handshake_io();
      if (rc == SSH_AUTH_SUCCESS) return connected();
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        return fail_connect(Error::Kind::handshake,
                            "unable to authenticate, attempted methods [publickey], no supported methods remain");
      }
      return fail_connect(Error::Kind::handshake, ssh_get_error(ssh_));
    }
    default:
      return;
  }
}

void Session::Impl::on_verified(const Session::Result& trusted) {
  if (!connect_handler_ || phase_ != Phase::verify) return;
  verify_check_.reset();
  if (!trusted) return fail_connect(Error::Kind::handshake, trusted.error().message);
  phase_ = Phase::auth;
  step_handshake();
}

void Session::Impl::connected() {
  deadline_.cancel();
  phase_ = Phase::serving;
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, ssh_) != SSH_OK) {
    return fail_connect(Error::Kind::handshake, "cannot watch the connection");
  }
  ssh_set_output_corked(ssh_, 1);
  post_completion(take(connect_handler_), Session::Result());
  after_io();
}

// --- serving -----------------------------------------------------------------

// Lets libssh read what the socket holds and write what it queued. Returns
// true when it stopped at its limit with more input possibly waiting (the
// caller comes back for it after letting other work run).
bool Session::Impl::pump() {
  if (phase_ != Phase::serving) return false;
  const auto in_before = stream_counter_.in_bytes;
  bool more = true;
  for (int i = 0; i < 64; ++i) {
    const auto before = stream_counter_.in_bytes;
    const int rc = ssh_event_dopoll(event_, 0);
    if (rc == SSH_AGAIN || rc == SSH_ERROR || !protocol_error_.empty() || connection_gone()) {
      more = false;
      break;
    }
    // A read shorter than any libssh makes took all the socket held: asking
    // again would only cost a poll (after_io looks once more after it
    // queues its wait, which covers what arrives meanwhile).
    const auto read = stream_counter_.in_bytes - before;
    if (read > 0 && read < kShortestFullRead) {
      more = false;
      break;
    }
  }
  complete_filled_reads();
  // The server may hold its next small packets until these are
  // acknowledged; do not make it wait for the delayed-ACK timer. (Bulk
  // input is acknowledged promptly anyway.)
  const auto got = stream_counter_.in_bytes - in_before;
  if (got > 0 && got < kPromptAckBelow) {
    platform::acknowledge_now(static_cast<platform::NativeSocket>(socket_.native_handle()));
  }
  return more;
}

void Session::Impl::complete_filled_reads() {
  if (reads_filled_.empty()) return;
  auto filled = std::move(reads_filled_);
  reads_filled_.clear();
  for (auto& c : filled) {
    if (c->read_filled_ > 0) c->finish_read({}, c->read_filled_);
  }
}

bool Session::Impl::connection_gone() {
  return ssh_is_connected(ssh_) == 0 || (ssh_get_status(ssh_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// Settles pending work after libssh did something (the listener request,
// the keep-alive, writers waiting for window or for the output to drain)
// and makes sure the readiness waits are queued.
void Session::Impl::after_io() {
  if (phase_ != Phase::serving || in_after_io_) return;
  in_after_io_ = true;
  bool more = false;
  for (int round = 0; round < 8 && phase_ == Phase::serving && protocol_error_.empty(); ++round) {
    settle();
    if (connection_gone() || !arm()) break;
    // A wait queued just now is woken only by readiness that comes later
    // (the reactor reports changes, not levels): look once more at what
    // is already there.
    more = pump();
    if (more) break;
  }
  in_after_io_ = false;
  // Data that a libssh call other than the pump took in (a write, a read).
  complete_filled_reads();
  if (phase_ != Phase::serving) return;
  if (!protocol_error_.empty()) {
    if (settings_.notice) settings_.notice(protocol_error_ + "; closing the connection");
    return lost(protocol_error_);
  }
  if (connection_gone()) {
    const char* err = ssh_get_error(ssh_);
    return lost(err != nullptr && *err != '\0' ? err : "connection closed");
  }
  if (more) continue_later();
}

void Session::Impl::settle() {
  if (forward_) step_forward();
  if (keepalive_handler_ &&
      (raw_counter_.in_packets > keepalive_mark_packets_ || stream_counter_.in_bytes > keepalive_mark_bytes_)) {
    post_completion(take(keepalive_handler_), Session::Result());
  }
  if (!output_pending()) queued_ = 0;
  if (!writers_waiting_.empty()) {
    auto waiting = std::move(writers_waiting_);
    writers_waiting_.clear();
    for (auto& c : waiting) {
      c->waiting_ = false;
      c->try_write();
    }
  }
}

// Input beyond one pump's share: served after whatever else is queued.
void Session::Impl::continue_later() {
  if (continue_posted_) return;
  continue_posted_ = true;
  asio::post(strand_, [self = shared(), this] {
    continue_posted_ = false;
    on_ready();
  });
}

// Writes what libssh queued during this turn in one go, after the handlers
// already waiting on the strand (often more channel writes) have queued
// theirs: one send for many packets instead of one send (and a poll) each.
void Session::Impl::post_flush() {
  flush_posted_ = true;
  asio::post(strand_, [self = shared(), this] {
    flush_posted_ = false;
    if (phase_ != Phase::serving) return;
    output_blocked_ = ssh_flush_output(ssh_) == SSH_AGAIN;
    after_io();
  });
}

// The socket is (or may be) ready.
void Session::Impl::on_ready() {
  if (phase_ != Phase::serving) return;
  const bool more = pump();
  after_io();
  if (more) continue_later();
}

// Queues the readiness waits that are not queued yet: reading always,
// writing while output the socket did not take is left; output not tried
// yet gets a flush. Returns whether it queued a wait.
bool Session::Impl::arm() {
  if (phase_ != Phase::serving) return false;
  bool queued_now = false;
  if (!read_armed_) queued_now = queue_wait(tcp::socket::wait_read, read_armed_);
  if (!output_pending()) {
    output_blocked_ = false;
  } else if (!write_armed_ && !flush_posted_) {
    if (output_blocked_) {
      queued_now = queue_wait(tcp::socket::wait_write, write_armed_);
    } else {
      post_flush();
    }
  }
  return queued_now;
}

bool Session::Impl::queue_wait(tcp::socket::wait_type type, bool& armed) {
  armed = true;
  socket_.async_wait(type, [self = shared(), this, &armed](error_code ec) {
    armed = false;
    if (ec) {
      if (ec != asio::error::operation_aborted) lost(ec.message());
      return;
    }
    on_ready();
  });
  return true;
}

// The connection is over (lost or closed): every waiter learns it.
void Session::Impl::lost(const std::string& reason) {
  if (phase_ == Phase::dead) return;
  phase_ = Phase::dead;
  dead_reason_ = reason;
  complete_filled_reads();  // what reads took before the end is delivered
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
  deadline_.cancel();
  const Session::Result failed(std::unexpect, Error{reason});
  if (forward_) {
    auto f = std::move(*forward_);
    forward_.reset();
    post_completion(std::move(f.handler), failed);
  }
  if (keepalive_handler_) post_completion(take(keepalive_handler_), failed);
  if (keepalive_deferred_) post_completion(take(keepalive_deferred_), failed);
  if (accept_handler_) post_completion(take(accept_handler_), error_code(asio::error::connection_aborted), Channel());
  auto unclaimed = std::move(accepted_);
  accepted_.clear();
  for (auto& c : unclaimed) c->release();
  auto waiting = std::move(writers_waiting_);
  writers_waiting_.clear();
  for (auto& c : waiting) c->waiting_ = false;
  std::vector<std::shared_ptr<ChannelImpl>> all;
  all.reserve(channels_.size());
  for (auto& [ch, weak] : channels_) {
    if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->session_lost();
}

void Session::Impl::do_close() {
  closed_ = true;
  if (connect_handler_) {
    resolver_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    fail_connect(phase_ == Phase::dialing ? Error::Kind::dial : Error::Kind::handshake,
                 phase_ == Phase::dialing ? dial_error({}) : std::string("operation was canceled"));
    return;
  }
  lost("use of closed network connection");
}

void Session::Impl::do_shutdown() {
  if (ssh_ != nullptr && phase_ == Phase::serving) lost("use of closed network connection");
  phase_ = Phase::dead;
  forget_channels();
  // libssh closes its descriptor (our socket's duplicate) here and frees the
  // channels it still holds for us. A plain ssh_disconnect would queue a
  // goodbye that cannot leave (the socket is shut down, and the output is
  // corked) and then forget the descriptor without closing it.
  if (ssh_ != nullptr) ssh_silent_disconnect(ssh_);
  error_code ignored;
  socket_.close(ignored);
}

// --- global requests ---------------------------------------------------------

void Session::Impl::step_forward() {
  int bound = 0;
  const int rc = ssh_channel_listen_forward(ssh_, forward_->address.c_str(), forward_->port, &bound);
  if (rc == SSH_AGAIN) return;
  auto f = std::move(*forward_);
  forward_.reset();
  if (rc == SSH_OK) {
    // Port 0 lets the server choose; its channels name the chosen port.
    if (f.port == 0 && bound > 0) {
      std::replace(listeners_.begin(), listeners_.end(), std::pair<std::string, int>(f.address, 0),
                   std::pair<std::string, int>(f.address, bound));
    }
    return finish_forward(std::move(f), Session::Result());
  }
  std::erase(listeners_, std::pair<std::string, int>(f.address, f.port));
  finish_forward(std::move(f), Session::Result(std::unexpect, Error{ssh_get_error(ssh_)}));
}

void Session::Impl::finish_forward(Forward f, Session::Result outcome) {
  post_completion(std::move(f.handler), std::move(outcome));
  if (keepalive_deferred_) send_keepalive(take(keepalive_deferred_));
}

void Session::Impl::send_keepalive(Session::ResultHandler h) {
  auto failed = [](std::string reason) { return Session::Result(std::unexpect, Error{std::move(reason)}); };
  if (dead()) return post_completion(std::move(h), failed(dead_reason_));
  if (keepalive_handler_ || keepalive_deferred_) {
    return post_completion(std::move(h), failed("a keep-alive request is already pending"));
  }
  if (forward_) {
    // One global request at a time: the keep-alive goes out once the
    // listener request has its answer.
    keepalive_deferred_.emplace(std::move(h));
    return;
  }
  // Take in whatever already sits in the socket, so that only traffic that
  // arrives after the request counts as the server's sign of life.
  pump();
  if (!protocol_error_.empty() || connection_gone()) {
    after_io();
    return post_completion(std::move(h),
                           failed(dead_reason_.empty() ? std::string(ssh_get_error(ssh_)) : dead_reason_));
  }
  // The marks are taken before the call that sends: libssh looks for the
  // answer right after sending, and on a fast link it may already take it
  // in during that same call.
  const auto out_before = raw_counter_.out_packets;
  keepalive_mark_packets_ = raw_counter_.in_packets;
  keepalive_mark_bytes_ = stream_counter_.in_bytes;
  ssh_send_keepalive(ssh_);
  // A reply to an earlier request may still be held by libssh, in which
  // case the call only collected it and sent nothing: send again.
  if (raw_counter_.out_packets == out_before) {
    keepalive_mark_packets_ = raw_counter_.in_packets;
    keepalive_mark_bytes_ = stream_counter_.in_bytes;
    ssh_send_keepalive(ssh_);
  }
  if (connection_gone()) {
    const char* err = ssh_get_error(ssh_);
    std::string reason = err != nullptr && *err != '\0' ? err : "connection closed";
    lost(reason);
    return post_completion(std::move(h), failed(reason));
  }
  keepalive_handler_.emplace(std::move(h));
  after_io();
}

// --- incoming requests -------------------------------------------------------

int Session::Impl::on_message(ssh_session, ssh_message msg, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
    if (self->phase_ != Phase::serving || !self->protocol_error_.empty()) return 1;
    // Only for a listener this session asked for (as OpenSSH's client
    // does): a server must not reach the target through ports it was
    // never given.
    const char* dest = ssh_message_channel_request_open_destination(msg);
    const std::string dest_addr = dest != nullptr ? dest : "";
    const int dest_port = ssh_message_channel_request_open_destination_port(msg);
    if (std::find(self->listeners_.begin(), self->listeners_.end(), std::pair(dest_addr, dest_port)) ==
        self->listeners_.end()) {
      if (self->settings_.notice) {
        self->settings_.notice("refused a forwarded connection for " + support::quote(dest_addr) + " port " +
                               std::to_string(dest_port) + ": no listener was asked for there");
      }
      return 1;  // the default answer: open failure
    }
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (ch == nullptr) return 0;
    auto c = std::make_shared<ChannelImpl>();
    c->owner_ = self->shared();
    c->session_ = self;
    c->channel_ = ch;
    asio::io_context& ctx = self->channel_contexts_ ? self->channel_contexts_() : self->io_;
    c->executor_ = asio::make_strand(ctx);
    c->handover_ = &ctx != &self->io_;
    const char* orig = ssh_message_channel_request_open_originator(msg);
    c->originator_ = orig != nullptr ? orig : "";
    c->originator_port_ = ssh_message_channel_request_open_originator_port(msg);
    ssh_callbacks_init(&c->callbacks_);
    c->callbacks_.userdata = c.get();
    c->callbacks_.channel_data_function = &ChannelImpl::on_data;
    c->callbacks_.channel_eof_function = &ChannelImpl::on_eof;
    c->callbacks_.channel_close_function = &ChannelImpl::on_close;
    ssh_set_channel_callbacks(ch, &c->callbacks_);
    self->channels_.emplace(ch, c);
    if (self->accept_handler_) {
      self->post_completion(take(self->accept_handler_), error_code(), Channel(std::move(c)));
    } else {
      self->accepted_.push_back(std::move(c));
    }
    return 0;
  }
  // Anything else (the server's own global requests such as its host-key
  // announcement, other channel types) gets the default answer.
  return 1;
}

// A channel that already waits is handed over through the queue, never in
// the call: a loop that accepts again from its completion does not nest.
void Session::Impl::start_accept(Session::AcceptHandler h) {
  if (accept_handler_) return post_completion(std::move(h), error_code(asio::error::in_progress), Channel());
  if (!accepted_.empty()) {
    auto c = std::move(accepted_.front());
    accepted_.pop_front();
    return post_completion(std::move(h), error_code(), Channel(std::move(c)));
  }
  if (dead()) return post_completion(std::move(h), error_code(asio::error::connection_aborted), Channel());
  accept_handler_.emplace(std::move(h));
}

void Session::Impl::start_listen_forward(std::string address, int port, Session::ResultHandler h) {
  if (dead() || phase_ != Phase::serving) {
    return post_completion(
        std::move(h), Session::Result(std::unexpect, Error{dead_reason_.empty() ? "not connected" : dead_reason_}));
  }
  if (forward_) {
    return post_completion(std::move(h),
                           Session::Result(std::unexpect, Error{"a listener request is already pending"}));
  }
  listeners_.emplace_back(address, port);
  forward_.emplace(Forward{std::move(address), port, std::move(h)});
  after_io();
}

void Session::Impl::add_waiter(const std::shared_ptr<ChannelImpl>& c) {
  if (c->waiting_) return;
  c->waiting_ = true;
  writers_waiting_.push_back(c);
}

// ---------------------------------------------------------------------------
// Session

Session::Session(asio::io_context& io, SessionLimits limits, ChannelContexts channels)
    : impl_(std::make_unique<Impl>(io, limits, std::move(channels))) {
  impl_->self_ = this;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::create(asio::io_context& io, SessionLimits limits, ChannelContexts channels) {
  return std::shared_ptr<Session>(new Session(io, limits, std::move(channels)));
}

asio::any_io_executor Session::get_executor() const { return impl_->strand_; }

void Session::start_connect(ConnectSettings settings, ResultHandler handler) {
  asio::dispatch(impl_->strand_,
                 [self = shared_from_this(), settings = std::move(settings), handler = std::move(handler)]() mutable {
                   self->impl_->start_connect(std::move(settings), std::move(handler));
                 });
}

void Session::start_listen_forward(std::string address, int port, ResultHandler handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), address = std::move(address), port,
                                  handler = std::move(handler)]() mutable {
    self->impl_->start_listen_forward(std::move(address), port, std::move(handler));
  });
}

void Session::start_accept(AcceptHandler handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->start_accept(std::move(handler));
  });
}

void Session::start_keepalive(ResultHandler handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->send_keepalive(std::move(handler));
  });
}

void Session::close() {
  asio::dispatch(impl_->strand_, [self = shared_from_this()] { self->impl_->do_close(); });
}

void Session::start_shutdown(ShutdownHandler handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->do_shutdown();
    self->impl_->post_completion(std::move(handler));
  });
}

}  // namespace ferrovel::ssh
