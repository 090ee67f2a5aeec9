#include "ferrovel/ssh/session.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "ferrovel/core/dial_error.hpp"
#include "ferrovel/core/dns.hpp"
#include "platform/platform.hpp"
#include "support/base64.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace ferrovel::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

void libssh_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Whether the key text is protected by a passphrase (PEM encryption headers,
// PKCS#8 encrypted keys, or an OpenSSH container with a cipher other than
// "none").
bool key_is_encrypted(std::string_view pem) {
  if (pem.find("ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return false;
  const auto e = pem.find(end, b);
  if (e == std::string_view::npos) return false;
  auto raw = support::base64_decode(pem.substr(b + begin.size(), e - b - begin.size()));
  if (!raw) return false;
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  if (raw->size() < magic.size() + 4 || std::string_view(*raw).substr(0, magic.size()) != magic) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + magic.size();
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  if (raw->size() < magic.size() + 4 + n) return false;
  return std::string_view(*raw).substr(magic.size() + 4, n) != "none";
}

// Never completes inline: the handler runs later on its associated executor
// (the channel's strand when it has none).
// The cancellation slot the operation filled is emptied there, right before
// the handler runs, where the caller may emit on it.
template <typename Handler>
void complete(Handler h, const asio::any_io_executor& fallback, error_code ec, std::size_t n) {
  auto ex = asio::get_associated_executor(h, fallback);
  asio::post(fallback, [h = std::move(h), ex = std::move(ex), ec, n]() mutable {
    asio::dispatch(ex, [h = std::move(h), ec, n]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, n);
    });
  });
}

}  // namespace

std::expected<KeyPtr, std::string> parsePrivateKey(std::string_view pem) {
  libssh_init_once();
  std::string text(pem);
  if (text.find("-----BEGIN") == std::string::npos) return std::unexpected(std::string("ssh: no key found"));
  if (key_is_encrypted(text)) return std::unexpected(std::string("ssh: this private key is passphrase protected"));
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return std::unexpected(std::string("ssh: cannot decode the private key"));
  }
  return KeyPtr(key, [](ssh_key k) { ssh_key_free(k); });
}

// ---------------------------------------------------------------------------
// Channel state. Lives on the session's strand; the libssh callbacks point at
// it until release() unregisters them.

struct ChannelImpl : std::enable_shared_from_this<ChannelImpl> {
  std::shared_ptr<Session> owner_;
  Session::Impl* session_ = nullptr;
  ssh_channel channel_ = nullptr;
  asio::any_io_executor executor_;  // the channel's own strand
  ssh_channel_callbacks_struct callbacks_{};
  std::string originator_;
  int originator_port_ = 0;

  std::size_t buffered_ = 0;  // bytes libssh holds for us
  // What a read took from libssh beyond the reader's buffer; later reads are
  // served from here first.
  std::unique_ptr<char[]> staged_;
  std::size_t staged_len_ = 0;
  std::size_t staged_off_ = 0;
  bool remote_eof_ = false;
  bool remote_closed_ = false;
  bool eof_sent_ = false;
  bool eof_wanted_ = false;
  bool closed_ = false;    // close() was called
  bool released_ = false;  // freed
  bool waiting_ = false;   // in the session's writer wait list

  // The pending operations' handlers live in optionals: this Asio release's
  // any_completion_handler must never be move-assigned (it would wrap itself
  // without end), only move-constructed.
  bool reading_ = false;
  asio::mutable_buffer read_buffer_;
  std::optional<Channel::ReadHandler> read_handler_;

  bool writing_ = false;
  Channel::WriteBuffers write_buffers_;
  std::optional<Channel::WriteHandler> write_handler_;

  // Numbers the operations, so that a cancellation that arrives late never
  // ends a later operation.
  std::atomic<std::uint64_t> next_op_{0};
  std::uint64_t read_op_ = 0;
  std::uint64_t write_op_ = 0;

  void finish_read(error_code ec, std::size_t n) {
    if (!reading_) return;
    reading_ = false;
    read_buffer_ = {};
    auto h = std::move(*read_handler_);
    read_handler_.reset();
    complete(std::move(h), executor_, ec, n);
  }
  void finish_write(error_code ec, std::size_t n);
  void do_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op);
  std::size_t take_staged(asio::mutable_buffer buf);
  void do_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op);
  void cancel(bool read, std::uint64_t op, asio::cancellation_type type);
  template <typename Handler>
  std::uint64_t watch_cancellation(Handler& h, bool read);
  void try_write();
  void do_send_eof();
  void do_close();
  void release();
  void session_lost();

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  static void on_eof(ssh_session, ssh_channel, void* user);
  static void on_close(ssh_session, ssh_channel, void* user);
};

// ---------------------------------------------------------------------------

// Input smaller than this per wake-up is acknowledged at once.
constexpr std::uint64_t kPromptAckBelow = 16 * 1024;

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

  ~Impl() {
    forget_channels();
    if (event_ != nullptr) {
      if (ssh_ != nullptr) ssh_event_remove_session(event_, ssh_);
      ssh_event_free(event_);
    }
    if (ssh_ != nullptr) ssh_free(ssh_);
  }

  std::shared_ptr<Session> shared() { return self_->shared_from_this(); }

  // Unhooks every channel from libssh (before libssh frees them itself).
  void forget_channels() {
    for (auto& [ch, weak] : channels_) {
      if (auto c = weak.lock()) {
        ssh_remove_channel_callbacks(ch, &c->callbacks_);
        c->released_ = true;
      }
    }
    channels_.clear();
  }

  // --- connect --------------------------------------------------------------
  void fail_connect(ConnectError::Stage stage, std::string msg) {
    if (!connect_handler_) return;
    deadline_.cancel();
    auto h = std::move(connect_handler_);
    connect_handler_ = nullptr;
    phase_ = Phase::dead;
    dead_reason_ = msg;
    error_code ignored;
    socket_.close(ignored);
    h(ConnectError{stage, std::move(msg)});
  }

  void start_connect(ConnectSettings settings, std::function<void(std::optional<ConnectError>)> h) {
    settings_ = std::move(settings);
    connect_handler_ = std::move(h);
    if (closed_) return fail_connect(ConnectError::Stage::dial, "operation was canceled");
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
    resolver_.async_resolve(settings_.host, std::to_string(settings_.port),
                           [self, this](error_code ec, tcp::resolver::results_type results) {
                             on_resolved(ec, std::move(results));
                           });
  }

  // The addresses that the process-wide DNS server gave.
  void on_endpoints(std::expected<std::vector<tcp::endpoint>, std::string> r) {
    if (!connect_handler_) return;
    if (timed_out_ || closed_) return fail_connect(ConnectError::Stage::dial, dial_error({}));
    if (!r) return fail_connect(ConnectError::Stage::dial, "dial tcp: " + r.error());
    auto self = shared();
    asio::async_connect(socket_, *r, [self, this](error_code cec, const tcp::endpoint&) { on_connected(cec); });
  }

  std::string dial_error(error_code ec) const {
    std::string addr = settings_.host + ":" + std::to_string(settings_.port);
    if (timed_out_) return dialTimeoutError(addr);
    if (closed_) return dialCanceledError(addr);
    return dialConnectError(addr, ec);
  }

  void on_resolved(error_code ec, tcp::resolver::results_type results) {
    if (!connect_handler_) return;
    if (ec || closed_) {
      std::string addr = settings_.host + ":" + std::to_string(settings_.port);
      if (timed_out_ || closed_) return fail_connect(ConnectError::Stage::dial, dial_error(ec));
      return fail_connect(ConnectError::Stage::dial, dialLookupError(settings_.host, ec));
    }
    auto self = shared();
    asio::async_connect(socket_, results, [self, this](error_code cec, const tcp::endpoint&) { on_connected(cec); });
  }

  void on_connected(error_code ec) {
    if (!connect_handler_) return;
    deadline_.cancel();
    if (ec || closed_) return fail_connect(ConnectError::Stage::dial, dial_error(ec));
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
      fail_connect(ConnectError::Stage::handshake, "i/o timeout (no handshake within " +
                                                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                          settings_.handshake_timeout)
                                                                          .count()) +
                                                       "s)");
    });

    libssh_init_once();
    ssh_ = ssh_new();
    if (ssh_ == nullptr) return fail_connect(ConnectError::Stage::handshake, "out of memory");
    // libssh owns (and closes) a descriptor of its own; ours stays with asio
    // for readiness waits and for shutting the connection down.
    auto fd = platform::duplicate_socket(static_cast<platform::NativeSocket>(socket_.native_handle()));
    if (!fd) return fail_connect(ConnectError::Stage::handshake, "cannot duplicate the socket: " + fd.error());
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
        return fail_connect(ConnectError::Stage::handshake, ssh_get_error(ssh_));
      }
    }
    ssh_set_blocking(ssh_, 0);
    ssh_set_counters(ssh_, &stream_counter_, &raw_counter_);
    ssh_set_message_callback(ssh_, &Impl::on_message, this);
    step_handshake();
  }

  void wait_handshake_io() {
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

  void step_handshake() {
    if (!connect_handler_) return;
    if (closed_) return fail_connect(ConnectError::Stage::handshake, "operation was canceled");
    switch (phase_) {
      case Phase::kex: {
        const int rc = ssh_connect(ssh_);
        if (rc == SSH_AGAIN) return wait_handshake_io();
        if (rc != SSH_OK) return fail_connect(ConnectError::Stage::handshake, ssh_get_error(ssh_));
        phase_ = Phase::verify;
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(ssh_, &key) != SSH_OK || key == nullptr) {
          return fail_connect(ConnectError::Stage::handshake, "no host key from the server");
        }
        auto verify = settings_.verify_host_key;
        auto self = shared();
        // The decision may wait on the network (a key re-fetch): keep it off
        // the data plane.
        try {
          std::thread([self, this, key, verify] {
            std::optional<std::string> refusal;
            if (verify) refusal = verify(key);
            else refusal = "no host key verifier";
            ssh_key_free(key);
            asio::post(strand_, [self, this, refusal] { on_verified(refusal); });
          }).detach();
        } catch (const std::system_error& e) {
          ssh_key_free(key);
          return fail_connect(ConnectError::Stage::handshake, std::string("cannot check the host key: ") + e.what());
        }
        return;
      }
      case Phase::auth: {
        const int rc = ssh_userauth_publickey(ssh_, nullptr, settings_.key.get());
        if (rc == SSH_AUTH_AGAIN) return wait_handshake_io();
        if (rc == SSH_AUTH_SUCCESS) return connected();
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
          return fail_connect(ConnectError::Stage::handshake,
                              "unable to authenticate, attempted methods [publickey], no supported methods remain");
        }
        return fail_connect(ConnectError::Stage::handshake, ssh_get_error(ssh_));
      }
      default:
        return;
    }
  }

  void on_verified(const std::optional<std::string>& refusal) {
    if (!connect_handler_ || phase_ != Phase::verify) return;
    if (refusal) return fail_connect(ConnectError::Stage::handshake, *refusal);
    phase_ = Phase::auth;
    step_handshake();
  }

  void connected() {
    deadline_.cancel();
    phase_ = Phase::serving;
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, ssh_) != SSH_OK) {
      return fail_connect(ConnectError::Stage::handshake, "cannot watch the connection");
    }
    auto h = std::move(connect_handler_);
    connect_handler_ = nullptr;
    h(std::nullopt);
    after_io();
  }

  // --- serving ----------------------------------------------------------------
  bool dead() const { return phase_ == Phase::dead; }

  // Lets libssh read what the socket holds and write what it queued. Returns
  // true when it stopped at its limit with more input possibly waiting (the
  // caller comes back for it after letting other work run).
  bool pump() {
    if (phase_ != Phase::serving) return false;
    const auto in_before = stream_counter_.in_bytes;
    bool more = true;
    for (int i = 0; i < 64; ++i) {
      const int rc = ssh_event_dopoll(event_, 0);
      if (rc == SSH_AGAIN || rc == SSH_ERROR || !protocol_error_.empty() || connection_gone()) {
        more = false;
        break;
      }
    }
    // The server may hold its next small packets until these are
    // acknowledged; do not make it wait for the delayed-ACK timer. (Bulk
    // input is acknowledged promptly anyway.)
    const auto got = stream_counter_.in_bytes - in_before;
    if (got > 0 && got < kPromptAckBelow) {
      platform::acknowledge_now(static_cast<platform::NativeSocket>(socket_.native_handle()));
    }
    return more;
  }

  bool connection_gone() {
    return ssh_is_connected(ssh_) == 0 || (ssh_get_status(ssh_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  // Settles pending work after libssh did something (the listener request,
  // the keep-alive, writers waiting for window or for the output to drain)
  // and makes sure the readiness waits are queued.
  void after_io() {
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

  void settle() {
    if (forward_) step_forward();
    if (keepalive_handler_ && (raw_counter_.in_packets > keepalive_mark_packets_ || stream_counter_.in_bytes > keepalive_mark_bytes_)) {
      auto h = std::move(keepalive_handler_);
      keepalive_handler_ = nullptr;
      h(std::nullopt);
    }
    if ((ssh_get_poll_flags(ssh_) & SSH_WRITE_PENDING) == 0) queued_ = 0;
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
  void continue_later() {
    if (continue_posted_) return;
    continue_posted_ = true;
    asio::post(strand_, [self = shared(), this] {
      continue_posted_ = false;
      on_ready();
    });
  }

  // The socket is (or may be) ready.
  void on_ready() {
    if (phase_ != Phase::serving) return;
    const bool more = pump();
    after_io();
    if (more) continue_later();
  }

  // Queues the readiness waits that are not queued yet: reading always,
  // writing while libssh holds output. Returns whether it queued one.
  bool arm() {
    if (phase_ != Phase::serving) return false;
    bool queued_now = false;
    if (!read_armed_) queued_now = queue_wait(tcp::socket::wait_read, read_armed_);
    if ((ssh_get_poll_flags(ssh_) & SSH_WRITE_PENDING) != 0 && !write_armed_) {
      queued_now = queue_wait(tcp::socket::wait_write, write_armed_);
    }
    return queued_now;
  }

  bool queue_wait(tcp::socket::wait_type type, bool& armed) {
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
  void lost(const std::string& reason) {
    if (phase_ == Phase::dead) return;
    phase_ = Phase::dead;
    dead_reason_ = reason;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    deadline_.cancel();
    if (forward_) {
      auto f = std::move(*forward_);
      forward_.reset();
      f.handler(reason);
    }
    if (keepalive_handler_) {
      auto h = std::move(keepalive_handler_);
      keepalive_handler_ = nullptr;
      h(reason);
    }
    if (keepalive_deferred_) {
      auto h = std::move(keepalive_deferred_);
      keepalive_deferred_ = nullptr;
      h(reason);
    }
    if (accept_handler_) {
      auto h = std::move(accept_handler_);
      accept_handler_ = nullptr;
      h(asio::error::connection_aborted, Channel());
    }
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

  void do_close() {
    closed_ = true;
    if (connect_handler_) {
      resolver_.cancel();
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      fail_connect(phase_ == Phase::dialing ? ConnectError::Stage::dial : ConnectError::Stage::handshake,
                   phase_ == Phase::dialing ? dial_error({}) : std::string("operation was canceled"));
      return;
    }
    lost("use of closed network connection");
  }

  void do_shutdown() {
    if (ssh_ != nullptr && phase_ == Phase::serving) lost("use of closed network connection");
    phase_ = Phase::dead;
    forget_channels();
    // ssh_disconnect frees the channels libssh still holds for us.
    if (ssh_ != nullptr) ssh_disconnect(ssh_);
    error_code ignored;
    socket_.close(ignored);
  }

  // --- global requests ------------------------------------------------------
  void step_forward() {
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
      return finish_forward(std::move(f), std::nullopt);
    }
    std::erase(listeners_, std::pair<std::string, int>(f.address, f.port));
    finish_forward(std::move(f), std::string(ssh_get_error(ssh_)));
  }

  void finish_forward(Forward f, std::optional<std::string> outcome) {
    f.handler(std::move(outcome));
    if (keepalive_deferred_) {
      auto h = std::move(keepalive_deferred_);
      keepalive_deferred_ = nullptr;
      send_keepalive(std::move(h));
    }
  }

  void send_keepalive(std::function<void(std::optional<std::string>)> h) {
    if (dead()) return h(dead_reason_);
    if (forward_) {
      // One global request at a time: the keep-alive goes out once the
      // listener request has its answer.
      keepalive_deferred_ = std::move(h);
      return;
    }
    // Take in whatever already sits in the socket, so that only traffic that
    // arrives after the request counts as the server's sign of life.
    pump();
    if (!protocol_error_.empty() || connection_gone()) {
      after_io();
      return h(dead_reason_.empty() ? std::string(ssh_get_error(ssh_)) : dead_reason_);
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
      return h(reason);
    }
    keepalive_handler_ = std::move(h);
    after_io();
  }

  // --- incoming requests -------------------------------------------------------
  static int on_message(ssh_session, ssh_message msg, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
        ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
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
      c->executor_ = asio::make_strand(self->io_);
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
        auto h = std::move(self->accept_handler_);
        self->accept_handler_ = nullptr;
        asio::post(self->strand_, [h = std::move(h), c]() mutable { h({}, Channel(c)); });
      } else {
        self->accepted_.push_back(std::move(c));
      }
      return 0;
    }
    // Anything else (the server's own global requests such as its host-key
    // announcement, other channel types) gets the default answer.
    return 1;
  }

  void start_accept(std::function<void(error_code, Channel)> h) {
    if (!accepted_.empty()) {
      auto c = std::move(accepted_.front());
      accepted_.pop_front();
      return h({}, Channel(std::move(c)));
    }
    if (dead()) return h(asio::error::connection_aborted, Channel());
    accept_handler_ = std::move(h);
  }

  void add_waiter(const std::shared_ptr<ChannelImpl>& c) {
    if (c->waiting_) return;
    c->waiting_ = true;
    writers_waiting_.push_back(c);
  }
};

// ---------------------------------------------------------------------------
// ChannelImpl

int ChannelImpl::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  if (is_stderr != 0) return static_cast<int>(len);  // forwarded channels have no second stream
  // The session is ending on a protocol violation: nothing more is held or
  // delivered.
  if (!c->session_->protocol_error_.empty()) {
    c->buffered_ = 0;
    return static_cast<int>(len);
  }
  // libssh keeps whatever arrives, window or not (and drops all it holds once
  // that reaches 256 MiB). More than the window can ever allow is a server
  // that ignores it: end the session rather than hold it or lose some of it.
  if (len > c->session_->limits_.max_channel_backlog) {
    c->session_->protocol_error_ = "the tunnel server sent channel data past the window it was granted (" +
                           std::to_string(len) + " bytes held unread)";
    c->buffered_ = 0;
    return static_cast<int>(len);
  }
  c->buffered_ = len;
  if (!c->reading_) return 0;
  const std::size_t n = std::min<std::size_t>(len, c->read_buffer_.size());
  std::memcpy(c->read_buffer_.data(), data, n);
  c->buffered_ -= n;
  c->finish_read({}, n);
  return static_cast<int>(n);
}

void ChannelImpl::on_eof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  c->remote_eof_ = true;
  if (c->reading_ && c->buffered_ == 0) c->finish_read(asio::error::eof, 0);
}

void ChannelImpl::on_close(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  c->remote_eof_ = true;
  c->remote_closed_ = true;
  if (c->reading_ && c->buffered_ == 0) c->finish_read(asio::error::eof, 0);
  if (c->writing_) c->finish_write(asio::error::broken_pipe, 0);
}

void ChannelImpl::finish_write(error_code ec, std::size_t n) {
  if (!writing_) return;
  writing_ = false;
  write_buffers_ = {};
  auto h = std::move(*write_handler_);
  write_handler_.reset();
  complete(std::move(h), executor_, ec, n);
  if (eof_wanted_) do_send_eof();
}

void ChannelImpl::session_lost() {
  if (reading_) finish_read(asio::error::connection_reset, 0);
  if (writing_) finish_write(asio::error::connection_reset, 0);
}

// Terminal cancellation closes the channel, which ends every pending
// operation with operation_aborted. Partial and total cancellation end only
// the operation: a pending read has consumed nothing and a pending write has
// sent nothing (a write completes as soon as any of it is in the channel).
void ChannelImpl::cancel(bool read, std::uint64_t op, asio::cancellation_type type) {
  if (read ? (!reading_ || read_op_ != op) : (!writing_ || write_op_ != op)) return;
  if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) return do_close();
  if (read) return finish_read(asio::error::operation_aborted, 0);
  if (waiting_) {
    auto& w = session_->writers_waiting_;
    w.erase(std::remove(w.begin(), w.end(), shared_from_this()), w.end());
    waiting_ = false;
  }
  finish_write(asio::error::operation_aborted, 0);
}

// Runs in the initiating call, on the caller's side: the slot is filled
// there and emptied where the handler runs (complete()).
template <typename Handler>
std::uint64_t ChannelImpl::watch_cancellation(Handler& h, bool read) {
  const std::uint64_t op = next_op_.fetch_add(1) + 1;
  auto slot = h.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), op, read](asio::cancellation_type type) {
      auto c = weak.lock();
      if (!c) return;
      asio::dispatch(c->session_->strand_, [c, op, read, type] { c->cancel(read, op, type); });
    });
  }
  return op;
}

void ChannelImpl::do_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op) {
  if (released_ || closed_ || reading_) {
    return complete(std::move(h), executor_, reading_ ? asio::error::in_progress : asio::error::operation_aborted, 0);
  }
  if (!session_->protocol_error_.empty()) return complete(std::move(h), executor_, asio::error::connection_reset, 0);
  if (buf.size() == 0) return complete(std::move(h), executor_, {}, 0);
  if (staged_off_ < staged_len_) return complete(std::move(h), executor_, {}, take_staged(buf));
  if (buffered_ > 0) {
    // Everything libssh holds is taken in one call: after every read libssh
    // tops the window up without counting what it still holds, so taking it
    // piece by piece would let a server that keeps to the window make it
    // hold ever more.
    const auto want = static_cast<uint32_t>(buffered_);
    const bool direct = buf.size() >= buffered_;
    if (!direct) staged_ = std::make_unique_for_overwrite<char[]>(buffered_);
    const int n = ssh_channel_read_nonblocking(channel_, direct ? buf.data() : staged_.get(), want, 0);
    if (n > 0) {
      buffered_ -= std::min<std::size_t>(buffered_, static_cast<std::size_t>(n));
      std::size_t got = static_cast<std::size_t>(n);
      if (!direct) {
        staged_len_ = got;
        staged_off_ = 0;
        got = take_staged(buf);
      }
      complete(std::move(h), executor_, {}, got);
      session_->after_io();  // the read may have opened our window
      return;
    }
    staged_.reset();
    buffered_ = 0;
  }
  if (remote_eof_) return complete(std::move(h), executor_, asio::error::eof, 0);
  if (session_->dead()) return complete(std::move(h), executor_, asio::error::connection_reset, 0);
  reading_ = true;
  read_op_ = op;
  read_buffer_ = buf;
  read_handler_.emplace(std::move(h));
}

std::size_t ChannelImpl::take_staged(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), staged_len_ - staged_off_);
  std::memcpy(buf.data(), staged_.get() + staged_off_, n);
  staged_off_ += n;
  if (staged_off_ == staged_len_) {
    staged_.reset();
    staged_len_ = staged_off_ = 0;
  }
  return n;
}

void ChannelImpl::do_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op) {
  if (released_ || closed_ || writing_ || eof_sent_ || eof_wanted_) {
    return complete(std::move(h), executor_, writing_ ? asio::error::in_progress : asio::error::operation_aborted, 0);
  }
  if (remote_closed_) return complete(std::move(h), executor_, asio::error::broken_pipe, 0);
  if (session_->dead()) return complete(std::move(h), executor_, asio::error::connection_reset, 0);
  if (b.count == 0) return complete(std::move(h), executor_, {}, 0);
  writing_ = true;
  write_op_ = op;
  write_buffers_ = b;
  write_handler_.emplace(std::move(h));
  try_write();
  session_->after_io();
}

void ChannelImpl::try_write() {
  if (!writing_) return;
  if (session_->dead()) return finish_write(asio::error::connection_reset, 0);
  if (remote_closed_) return finish_write(asio::error::broken_pipe, 0);
  if (session_->queued_ >= session_->limits_.output_budget) return session_->add_waiter(shared_from_this());
  const uint32_t window = ssh_channel_window_size(channel_);
  if (window == 0) return session_->add_waiter(shared_from_this());
  std::size_t budget = std::min<std::size_t>({window, session_->limits_.max_write, session_->limits_.output_budget - session_->queued_});
  std::size_t total = 0;
  for (std::size_t i = 0; i < write_buffers_.count && budget > 0; ++i) {
    const auto& b = write_buffers_.bufs[i];
    const auto n = static_cast<uint32_t>(std::min(b.size(), budget));
    const int rc = ssh_channel_write(channel_, b.data(), n);
    // libssh may have handled incoming packets meanwhile, and our callbacks
    // may already have ended this write (the peer closed the channel).
    if (!writing_) return;
    if (rc < 0) {
      if (total > 0) break;
      return finish_write(asio::error::broken_pipe, 0);
    }
    total += static_cast<std::size_t>(rc);
    budget -= static_cast<std::size_t>(rc);
    if (static_cast<uint32_t>(rc) < n) break;
  }
  if (total == 0) return session_->add_waiter(shared_from_this());
  session_->queued_ += total;
  if ((ssh_get_poll_flags(session_->ssh_) & SSH_WRITE_PENDING) == 0) session_->queued_ = 0;
  finish_write({}, total);
}

void ChannelImpl::do_send_eof() {
  if (released_ || eof_sent_) return;
  if (writing_) {
    eof_wanted_ = true;
    return;
  }
  eof_wanted_ = false;
  eof_sent_ = true;
  if (!session_->dead() && !remote_closed_) ssh_channel_send_eof(channel_);
  session_->after_io();
}

void ChannelImpl::do_close() {
  if (released_ || closed_) return;
  closed_ = true;
  if (reading_) finish_read(asio::error::operation_aborted, 0);
  if (writing_) finish_write(asio::error::operation_aborted, 0);
  if (waiting_) {
    auto& w = session_->writers_waiting_;
    w.erase(std::remove(w.begin(), w.end(), shared_from_this()), w.end());
    waiting_ = false;
  }
  if (!session_->dead() && !remote_closed_) ssh_channel_close(channel_);
  session_->after_io();
}

void ChannelImpl::release() {
  if (released_) return;
  do_close();
  released_ = true;
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  session_->channels_.erase(channel_);
  ssh_channel_free(channel_);
  channel_ = nullptr;
  session_->after_io();
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<ChannelImpl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto strand = impl->session_->strand_;
  asio::dispatch(strand, [impl = std::move(impl)] { impl->release(); });
}

Channel::executor_type Channel::get_executor() const { return impl_->executor_; }
const std::string& Channel::originator() const { return impl_->originator_; }
int Channel::originator_port() const { return impl_->originator_port_; }

void Channel::start_read(const std::shared_ptr<ChannelImpl>& impl, asio::mutable_buffer buf, ReadHandler h) {
  const auto op = impl->watch_cancellation(h, true);
  asio::dispatch(impl->session_->strand_,
                 [impl, buf, op, h = std::move(h)]() mutable { impl->do_read(buf, std::move(h), op); });
}

void Channel::start_write(const std::shared_ptr<ChannelImpl>& impl, WriteBuffers bufs, WriteHandler h) {
  const auto op = impl->watch_cancellation(h, false);
  asio::dispatch(impl->session_->strand_,
                 [impl, bufs, op, h = std::move(h)]() mutable { impl->do_write(bufs, std::move(h), op); });
}

void Channel::shutdown_send() {
  if (!impl_) return;
  asio::dispatch(impl_->session_->strand_, [impl = impl_] { impl->do_send_eof(); });
}

void Channel::close() {
  if (!impl_) return;
  asio::dispatch(impl_->session_->strand_, [impl = impl_] { impl->do_close(); });
}

// ---------------------------------------------------------------------------
// Session

Session::Session(asio::io_context& io, SessionLimits limits) : impl_(std::make_unique<Impl>(io, limits)) {
  impl_->self_ = this;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::create(asio::io_context& io, SessionLimits limits) {
  return std::shared_ptr<Session>(new Session(io, limits));
}

asio::any_io_executor Session::get_executor() const { return impl_->strand_; }

void Session::async_connect(ConnectSettings settings, std::function<void(std::optional<ConnectError>)> handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), settings = std::move(settings),
                                 handler = std::move(handler)]() mutable {
    self->impl_->start_connect(std::move(settings), std::move(handler));
  });
}

void Session::async_listen_forward(std::string address, int port,
                                   std::function<void(std::optional<std::string>)> handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), address = std::move(address), port,
                                 handler = std::move(handler)]() mutable {
    auto& d = *self->impl_;
    if (d.dead() || d.phase_ != Impl::Phase::serving) return handler(d.dead_reason_.empty() ? "not connected" : d.dead_reason_);
    if (d.forward_) return handler(std::string("a listener request is already pending"));
    d.listeners_.emplace_back(address, port);
    d.forward_ = Impl::Forward{std::move(address), port, std::move(handler)};
    d.after_io();
  });
}

void Session::async_accept(std::function<void(error_code, Channel)> handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->start_accept(std::move(handler));
  });
}

void Session::async_keepalive(std::function<void(std::optional<std::string>)> handler) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->send_keepalive(std::move(handler));
  });
}

void Session::close() {
  asio::dispatch(impl_->strand_, [self = shared_from_this()] { self->impl_->do_close(); });
}

void Session::async_shutdown(std::function<void()> done) {
  asio::dispatch(impl_->strand_, [self = shared_from_this(), done = std::move(done)] {
    self->impl_->do_shutdown();
    if (done) done();
  });
}

}  // namespace ferrovel::ssh
