#include "ferrovel/ssh/session.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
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
  std::shared_ptr<Session> session;
  Session::Impl* s = nullptr;
  ssh_channel ch = nullptr;
  asio::any_io_executor user_ex;  // the channel's own strand
  ssh_channel_callbacks_struct cbs{};
  std::string originator;
  int originator_port = 0;

  std::size_t buffered = 0;  // bytes libssh holds for us
  bool remote_eof = false;
  bool remote_closed = false;
  bool eof_sent = false;
  bool eof_wanted = false;
  bool closed = false;    // close() was called
  bool released = false;  // freed
  bool waiting = false;   // in the session's writer wait list

  // The pending operations' handlers live in optionals: this Asio release's
  // any_completion_handler must never be move-assigned (it would wrap itself
  // without end), only move-constructed.
  bool reading = false;
  asio::mutable_buffer rbuf;
  std::optional<Channel::ReadHandler> rh;

  bool writing = false;
  Channel::WriteBuffers wbufs;
  std::optional<Channel::WriteHandler> wh;

  // Numbers the operations, so that a cancellation that arrives late never
  // ends a later operation.
  std::atomic<std::uint64_t> next_op{0};
  std::uint64_t read_op = 0;
  std::uint64_t write_op = 0;

  void finish_read(error_code ec, std::size_t n) {
    if (!reading) return;
    reading = false;
    rbuf = {};
    auto h = std::move(*rh);
    rh.reset();
    complete(std::move(h), user_ex, ec, n);
  }
  void finish_write(error_code ec, std::size_t n);
  void do_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op);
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
  Session* self_ptr = nullptr;
  asio::io_context& io;
  Strand strand;
  SessionLimits limits;
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer deadline;

  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  ssh_counter_struct stream_counter{};
  ssh_counter_struct raw_counter{};

  enum class Phase { idle, dialing, kex, verify, auth, serving, dead } phase = Phase::idle;
  bool closed = false;
  bool timed_out = false;
  std::string dead_reason;
  bool read_armed = false;
  bool write_armed = false;
  bool in_after_io = false;
  bool continue_posted = false;

  ConnectSettings cs;
  std::function<void(std::optional<ConnectError>)> connect_handler;

  struct Forward {
    std::string address;
    int port;
    std::function<void(std::optional<std::string>)> handler;
  };
  std::optional<Forward> forward;

  std::function<void(std::optional<std::string>)> ka_handler;
  std::function<void(std::optional<std::string>)> ka_deferred;
  std::uint64_t ka_mark_packets = 0;
  std::uint64_t ka_mark_bytes = 0;

  std::function<void(error_code, Channel)> accept_handler;
  std::deque<std::shared_ptr<ChannelImpl>> accepted;

  // Every channel not yet released; the handles own them.
  std::unordered_map<ssh_channel, std::weak_ptr<ChannelImpl>> channels;
  std::vector<std::shared_ptr<ChannelImpl>> writers_waiting;
  std::size_t queued = 0;

  Impl(asio::io_context& io_, SessionLimits l)
      : io(io_), strand(asio::make_strand(io_)), limits(l), resolver(strand), sock(strand), deadline(strand) {}

  ~Impl() {
    forget_channels();
    if (ev != nullptr) {
      if (s != nullptr) ssh_event_remove_session(ev, s);
      ssh_event_free(ev);
    }
    if (s != nullptr) ssh_free(s);
  }

  std::shared_ptr<Session> shared() { return self_ptr->shared_from_this(); }

  // Unhooks every channel from libssh (before libssh frees them itself).
  void forget_channels() {
    for (auto& [ch, weak] : channels) {
      if (auto c = weak.lock()) {
        ssh_remove_channel_callbacks(ch, &c->cbs);
        c->released = true;
      }
    }
    channels.clear();
  }

  // --- connect --------------------------------------------------------------
  void fail_connect(ConnectError::Stage stage, std::string msg) {
    if (!connect_handler) return;
    deadline.cancel();
    auto h = std::move(connect_handler);
    connect_handler = nullptr;
    phase = Phase::dead;
    dead_reason = msg;
    error_code ignored;
    sock.close(ignored);
    h(ConnectError{stage, std::move(msg)});
  }

  void start_connect(ConnectSettings settings, std::function<void(std::optional<ConnectError>)> h) {
    cs = std::move(settings);
    connect_handler = std::move(h);
    if (closed) return fail_connect(ConnectError::Stage::dial, "operation was canceled");
    phase = Phase::dialing;
    auto self = shared();
    deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(cs.dial_timeout));
    deadline.async_wait([self, this](error_code ec) {
      if (ec || phase != Phase::dialing) return;
      timed_out = true;
      resolver.cancel();
      error_code ignored;
      sock.close(ignored);
    });
    if (dns::installedServer()) {
      dns::resolveAsync(strand, cs.host, cs.port, [self, this](auto r) { on_endpoints(std::move(r)); });
      return;
    }
    resolver.async_resolve(cs.host, std::to_string(cs.port),
                           [self, this](error_code ec, tcp::resolver::results_type results) {
                             on_resolved(ec, std::move(results));
                           });
  }

  // The addresses that the process-wide DNS server gave.
  void on_endpoints(std::expected<std::vector<tcp::endpoint>, std::string> r) {
    if (!connect_handler) return;
    if (timed_out || closed) return fail_connect(ConnectError::Stage::dial, dial_error({}));
    if (!r) return fail_connect(ConnectError::Stage::dial, "dial tcp: " + r.error());
    auto self = shared();
    asio::async_connect(sock, *r, [self, this](error_code cec, const tcp::endpoint&) { on_connected(cec); });
  }

  std::string dial_error(error_code ec) const {
    std::string addr = cs.host + ":" + std::to_string(cs.port);
    if (timed_out) return dialTimeoutError(addr);
    if (closed) return dialCanceledError(addr);
    return dialConnectError(addr, ec);
  }

  void on_resolved(error_code ec, tcp::resolver::results_type results) {
    if (!connect_handler) return;
    if (ec || closed) {
      std::string addr = cs.host + ":" + std::to_string(cs.port);
      if (timed_out || closed) return fail_connect(ConnectError::Stage::dial, dial_error(ec));
      return fail_connect(ConnectError::Stage::dial, dialLookupError(cs.host, ec));
    }
    auto self = shared();
    asio::async_connect(sock, results, [self, this](error_code cec, const tcp::endpoint&) { on_connected(cec); });
  }

  void on_connected(error_code ec) {
    if (!connect_handler) return;
    deadline.cancel();
    if (ec || closed) return fail_connect(ConnectError::Stage::dial, dial_error(ec));
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);

    phase = Phase::kex;
    timed_out = false;
    auto self = shared();
    deadline.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(cs.handshake_timeout));
    deadline.async_wait([self, this](error_code tec) {
      if (tec || !connect_handler) return;
      timed_out = true;
      fail_connect(ConnectError::Stage::handshake, "i/o timeout (no handshake within " +
                                                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                          cs.handshake_timeout)
                                                                          .count()) +
                                                       "s)");
    });

    libssh_init_once();
    s = ssh_new();
    if (s == nullptr) return fail_connect(ConnectError::Stage::handshake, "out of memory");
    // libssh owns (and closes) a descriptor of its own; ours stays with asio
    // for readiness waits and for shutting the connection down.
    auto fd = platform::duplicate_socket(static_cast<platform::NativeSocket>(sock.native_handle()));
    if (!fd) return fail_connect(ConnectError::Stage::handshake, "cannot duplicate the socket: " + fd.error());
    socket_t lfd = static_cast<socket_t>(*fd);
    int no = 0;
    unsigned int port = cs.port;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_FD, &lfd);
    ssh_options_set(s, SSH_OPTIONS_HOST, cs.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, cs.user.c_str());
    if (!cs.host_key_algorithms.empty()) {
      if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, cs.host_key_algorithms.c_str()) != SSH_OK) {
        return fail_connect(ConnectError::Stage::handshake, ssh_get_error(s));
      }
    }
    ssh_set_blocking(s, 0);
    ssh_set_counters(s, &stream_counter, &raw_counter);
    ssh_set_message_callback(s, &Impl::on_message, this);
    step_handshake();
  }

  void wait_handshake_io() {
    auto self = shared();
    if (!read_armed) {
      read_armed = true;
      sock.async_wait(tcp::socket::wait_read, [self, this](error_code ec) {
        read_armed = false;
        if (ec) return;
        if (phase == Phase::serving) on_ready();  // a wait left from the handshake
        else step_handshake();
      });
    }
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0 && !write_armed) {
      write_armed = true;
      sock.async_wait(tcp::socket::wait_write, [self, this](error_code ec) {
        write_armed = false;
        if (ec) return;
        if (phase == Phase::serving) on_ready();
        else step_handshake();
      });
    }
  }

  void step_handshake() {
    if (!connect_handler) return;
    if (closed) return fail_connect(ConnectError::Stage::handshake, "operation was canceled");
    switch (phase) {
      case Phase::kex: {
        const int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) return wait_handshake_io();
        if (rc != SSH_OK) return fail_connect(ConnectError::Stage::handshake, ssh_get_error(s));
        phase = Phase::verify;
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
          return fail_connect(ConnectError::Stage::handshake, "no host key from the server");
        }
        auto verify = cs.verify_host_key;
        auto self = shared();
        // The decision may wait on the network (a key re-fetch): keep it off
        // the data plane.
        std::thread([self, this, key, verify] {
          std::optional<std::string> refusal;
          if (verify) refusal = verify(key);
          else refusal = "no host key verifier";
          ssh_key_free(key);
          asio::post(strand, [self, this, refusal] { on_verified(refusal); });
        }).detach();
        return;
      }
      case Phase::auth: {
        const int rc = ssh_userauth_publickey(s, nullptr, cs.key.get());
        if (rc == SSH_AUTH_AGAIN) return wait_handshake_io();
        if (rc == SSH_AUTH_SUCCESS) return connected();
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
          return fail_connect(ConnectError::Stage::handshake,
                              "unable to authenticate, attempted methods [publickey], no supported methods remain");
        }
        return fail_connect(ConnectError::Stage::handshake, ssh_get_error(s));
      }
      default:
        return;
    }
  }

  void on_verified(const std::optional<std::string>& refusal) {
    if (!connect_handler || phase != Phase::verify) return;
    if (refusal) return fail_connect(ConnectError::Stage::handshake, *refusal);
    phase = Phase::auth;
    step_handshake();
  }

  void connected() {
    deadline.cancel();
    phase = Phase::serving;
    ev = ssh_event_new();
    if (ev == nullptr || ssh_event_add_session(ev, s) != SSH_OK) {
      return fail_connect(ConnectError::Stage::handshake, "cannot watch the connection");
    }
    auto h = std::move(connect_handler);
    connect_handler = nullptr;
    h(std::nullopt);
    after_io();
  }

  // --- serving ----------------------------------------------------------------
  bool dead() const { return phase == Phase::dead; }

  // Lets libssh read what the socket holds and write what it queued. Returns
  // true when it stopped at its limit with more input possibly waiting (the
  // caller comes back for it after letting other work run).
  bool pump() {
    if (phase != Phase::serving) return false;
    const auto in_before = stream_counter.in_bytes;
    bool more = true;
    for (int i = 0; i < 64; ++i) {
      const int rc = ssh_event_dopoll(ev, 0);
      if (rc == SSH_AGAIN || rc == SSH_ERROR || connection_gone()) {
        more = false;
        break;
      }
    }
    // The server may hold its next small packets until these are
    // acknowledged; do not make it wait for the delayed-ACK timer. (Bulk
    // input is acknowledged promptly anyway.)
    const auto got = stream_counter.in_bytes - in_before;
    if (got > 0 && got < kPromptAckBelow) {
      platform::acknowledge_now(static_cast<platform::NativeSocket>(sock.native_handle()));
    }
    return more;
  }

  bool connection_gone() {
    return ssh_is_connected(s) == 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  // Settles pending work after libssh did something (the listener request,
  // the keep-alive, writers waiting for window or for the output to drain)
  // and makes sure the readiness waits are queued.
  void after_io() {
    if (phase != Phase::serving || in_after_io) return;
    in_after_io = true;
    bool more = false;
    for (int round = 0; round < 8 && phase == Phase::serving; ++round) {
      settle();
      if (connection_gone() || !arm()) break;
      // A wait queued just now is woken only by readiness that comes later
      // (the reactor reports changes, not levels): look once more at what
      // is already there.
      more = pump();
      if (more) break;
    }
    in_after_io = false;
    if (phase != Phase::serving) return;
    if (connection_gone()) {
      const char* err = ssh_get_error(s);
      return lost(err != nullptr && *err != '\0' ? err : "connection closed");
    }
    if (more) continue_later();
  }

  void settle() {
    if (forward) step_forward();
    if (ka_handler && (raw_counter.in_packets > ka_mark_packets || stream_counter.in_bytes > ka_mark_bytes)) {
      auto h = std::move(ka_handler);
      ka_handler = nullptr;
      h(std::nullopt);
    }
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) == 0) queued = 0;
    if (!writers_waiting.empty()) {
      auto waiting = std::move(writers_waiting);
      writers_waiting.clear();
      for (auto& c : waiting) {
        c->waiting = false;
        c->try_write();
      }
    }
  }

  // Input beyond one pump's share: served after whatever else is queued.
  void continue_later() {
    if (continue_posted) return;
    continue_posted = true;
    asio::post(strand, [self = shared(), this] {
      continue_posted = false;
      on_ready();
    });
  }

  // The socket is (or may be) ready.
  void on_ready() {
    if (phase != Phase::serving) return;
    const bool more = pump();
    after_io();
    if (more) continue_later();
  }

  // Queues the readiness waits that are not queued yet: reading always,
  // writing while libssh holds output. Returns whether it queued one.
  bool arm() {
    if (phase != Phase::serving) return false;
    bool queued_now = false;
    if (!read_armed) queued_now = queue_wait(tcp::socket::wait_read, read_armed);
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0 && !write_armed) {
      queued_now = queue_wait(tcp::socket::wait_write, write_armed);
    }
    return queued_now;
  }

  bool queue_wait(tcp::socket::wait_type type, bool& armed) {
    armed = true;
    sock.async_wait(type, [self = shared(), this, &armed](error_code ec) {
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
    if (phase == Phase::dead) return;
    phase = Phase::dead;
    dead_reason = reason;
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.cancel(ignored);
    deadline.cancel();
    if (forward) {
      auto f = std::move(*forward);
      forward.reset();
      f.handler(reason);
    }
    if (ka_handler) {
      auto h = std::move(ka_handler);
      ka_handler = nullptr;
      h(reason);
    }
    if (ka_deferred) {
      auto h = std::move(ka_deferred);
      ka_deferred = nullptr;
      h(reason);
    }
    if (accept_handler) {
      auto h = std::move(accept_handler);
      accept_handler = nullptr;
      h(asio::error::connection_aborted, Channel());
    }
    auto unclaimed = std::move(accepted);
    accepted.clear();
    for (auto& c : unclaimed) c->release();
    auto waiting = std::move(writers_waiting);
    writers_waiting.clear();
    for (auto& c : waiting) c->waiting = false;
    std::vector<std::shared_ptr<ChannelImpl>> all;
    all.reserve(channels.size());
    for (auto& [ch, weak] : channels) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->session_lost();
  }

  void do_close() {
    closed = true;
    if (connect_handler) {
      resolver.cancel();
      error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      fail_connect(phase == Phase::dialing ? ConnectError::Stage::dial : ConnectError::Stage::handshake,
                   phase == Phase::dialing ? dial_error({}) : std::string("operation was canceled"));
      return;
    }
    lost("use of closed network connection");
  }

  void do_shutdown() {
    if (s != nullptr && phase == Phase::serving) lost("use of closed network connection");
    phase = Phase::dead;
    forget_channels();
    // ssh_disconnect frees the channels libssh still holds for us.
    if (s != nullptr) ssh_disconnect(s);
    error_code ignored;
    sock.close(ignored);
  }

  // --- global requests ------------------------------------------------------
  void step_forward() {
    int bound = 0;
    const int rc = ssh_channel_listen_forward(s, forward->address.c_str(), forward->port, &bound);
    if (rc == SSH_AGAIN) return;
    auto f = std::move(*forward);
    forward.reset();
    if (rc == SSH_OK) f.handler(std::nullopt);
    else f.handler(std::string(ssh_get_error(s)));
    if (ka_deferred) {
      auto h = std::move(ka_deferred);
      ka_deferred = nullptr;
      send_keepalive(std::move(h));
    }
  }

  void send_keepalive(std::function<void(std::optional<std::string>)> h) {
    if (dead()) return h(dead_reason);
    if (forward) {
      // One global request at a time: the keep-alive goes out once the
      // listener request has its answer.
      ka_deferred = std::move(h);
      return;
    }
    // Take in whatever already sits in the socket, so that only traffic that
    // arrives after the request counts as the server's sign of life.
    pump();
    if (connection_gone()) {
      after_io();
      return h(dead_reason.empty() ? std::string(ssh_get_error(s)) : dead_reason);
    }
    // The marks are taken before the call that sends: libssh looks for the
    // answer right after sending, and on a fast link it may already take it
    // in during that same call.
    const auto out_before = raw_counter.out_packets;
    ka_mark_packets = raw_counter.in_packets;
    ka_mark_bytes = stream_counter.in_bytes;
    ssh_send_keepalive(s);
    // A reply to an earlier request may still be held by libssh, in which
    // case the call only collected it and sent nothing: send again.
    if (raw_counter.out_packets == out_before) {
      ka_mark_packets = raw_counter.in_packets;
      ka_mark_bytes = stream_counter.in_bytes;
      ssh_send_keepalive(s);
    }
    if (connection_gone()) {
      const char* err = ssh_get_error(s);
      std::string reason = err != nullptr && *err != '\0' ? err : "connection closed";
      lost(reason);
      return h(reason);
    }
    ka_handler = std::move(h);
    after_io();
  }

  // --- incoming requests -------------------------------------------------------
  static int on_message(ssh_session, ssh_message msg, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
        ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
      if (self->phase != Phase::serving) return 1;
      ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
      if (ch == nullptr) return 0;
      auto c = std::make_shared<ChannelImpl>();
      c->session = self->shared();
      c->s = self;
      c->ch = ch;
      c->user_ex = asio::make_strand(self->io);
      const char* orig = ssh_message_channel_request_open_originator(msg);
      c->originator = orig != nullptr ? orig : "";
      c->originator_port = ssh_message_channel_request_open_originator_port(msg);
      ssh_callbacks_init(&c->cbs);
      c->cbs.userdata = c.get();
      c->cbs.channel_data_function = &ChannelImpl::on_data;
      c->cbs.channel_eof_function = &ChannelImpl::on_eof;
      c->cbs.channel_close_function = &ChannelImpl::on_close;
      ssh_set_channel_callbacks(ch, &c->cbs);
      self->channels.emplace(ch, c);
      if (self->accept_handler) {
        auto h = std::move(self->accept_handler);
        self->accept_handler = nullptr;
        asio::post(self->strand, [h = std::move(h), c]() mutable { h({}, Channel(c)); });
      } else {
        self->accepted.push_back(std::move(c));
      }
      return 0;
    }
    // Anything else (the server's own global requests such as its host-key
    // announcement, other channel types) gets the default answer.
    return 1;
  }

  void start_accept(std::function<void(error_code, Channel)> h) {
    if (!accepted.empty()) {
      auto c = std::move(accepted.front());
      accepted.pop_front();
      return h({}, Channel(std::move(c)));
    }
    if (dead()) return h(asio::error::connection_aborted, Channel());
    accept_handler = std::move(h);
  }

  void add_waiter(const std::shared_ptr<ChannelImpl>& c) {
    if (c->waiting) return;
    c->waiting = true;
    writers_waiting.push_back(c);
  }
};

// ---------------------------------------------------------------------------
// ChannelImpl

int ChannelImpl::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  if (is_stderr != 0) return static_cast<int>(len);  // forwarded channels have no second stream
  c->buffered = len;
  if (!c->reading) return 0;
  const std::size_t n = std::min<std::size_t>(len, c->rbuf.size());
  std::memcpy(c->rbuf.data(), data, n);
  c->buffered -= n;
  c->finish_read({}, n);
  return static_cast<int>(n);
}

void ChannelImpl::on_eof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  c->remote_eof = true;
  if (c->reading && c->buffered == 0) c->finish_read(asio::error::eof, 0);
}

void ChannelImpl::on_close(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelImpl*>(user);
  c->remote_eof = true;
  c->remote_closed = true;
  if (c->reading && c->buffered == 0) c->finish_read(asio::error::eof, 0);
  if (c->writing) c->finish_write(asio::error::broken_pipe, 0);
}

void ChannelImpl::finish_write(error_code ec, std::size_t n) {
  if (!writing) return;
  writing = false;
  wbufs = {};
  auto h = std::move(*wh);
  wh.reset();
  complete(std::move(h), user_ex, ec, n);
  if (eof_wanted) do_send_eof();
}

void ChannelImpl::session_lost() {
  if (reading) finish_read(asio::error::connection_reset, 0);
  if (writing) finish_write(asio::error::connection_reset, 0);
}

// Terminal cancellation closes the channel, which ends every pending
// operation with operation_aborted. Partial and total cancellation end only
// the operation: a pending read has consumed nothing and a pending write has
// sent nothing (a write completes as soon as any of it is in the channel).
void ChannelImpl::cancel(bool read, std::uint64_t op, asio::cancellation_type type) {
  if (read ? (!reading || read_op != op) : (!writing || write_op != op)) return;
  if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) return do_close();
  if (read) return finish_read(asio::error::operation_aborted, 0);
  if (waiting) {
    auto& w = s->writers_waiting;
    w.erase(std::remove(w.begin(), w.end(), shared_from_this()), w.end());
    waiting = false;
  }
  finish_write(asio::error::operation_aborted, 0);
}

// Runs in the initiating call, on the caller's side: the slot is filled
// there and emptied where the handler runs (complete()).
template <typename Handler>
std::uint64_t ChannelImpl::watch_cancellation(Handler& h, bool read) {
  const std::uint64_t op = next_op.fetch_add(1) + 1;
  auto slot = h.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), op, read](asio::cancellation_type type) {
      auto c = weak.lock();
      if (!c) return;
      asio::dispatch(c->s->strand, [c, op, read, type] { c->cancel(read, op, type); });
    });
  }
  return op;
}

void ChannelImpl::do_read(asio::mutable_buffer buf, Channel::ReadHandler h, std::uint64_t op) {
  if (released || closed || reading) {
    return complete(std::move(h), user_ex, reading ? asio::error::in_progress : asio::error::operation_aborted, 0);
  }
  if (buf.size() == 0) return complete(std::move(h), user_ex, {}, 0);
  if (buffered > 0) {
    const auto want = static_cast<uint32_t>(std::min<std::size_t>(buf.size(), 1u << 30));
    const int n = ssh_channel_read_nonblocking(ch, buf.data(), want, 0);
    if (n > 0) {
      buffered -= std::min<std::size_t>(buffered, static_cast<std::size_t>(n));
      complete(std::move(h), user_ex, {}, static_cast<std::size_t>(n));
      s->after_io();  // the read may have opened our window
      return;
    }
    buffered = 0;
  }
  if (remote_eof) return complete(std::move(h), user_ex, asio::error::eof, 0);
  if (s->dead()) return complete(std::move(h), user_ex, asio::error::connection_reset, 0);
  reading = true;
  read_op = op;
  rbuf = buf;
  rh.emplace(std::move(h));
}

void ChannelImpl::do_write(Channel::WriteBuffers b, Channel::WriteHandler h, std::uint64_t op) {
  if (released || closed || writing || eof_sent || eof_wanted) {
    return complete(std::move(h), user_ex, writing ? asio::error::in_progress : asio::error::operation_aborted, 0);
  }
  if (remote_closed) return complete(std::move(h), user_ex, asio::error::broken_pipe, 0);
  if (s->dead()) return complete(std::move(h), user_ex, asio::error::connection_reset, 0);
  if (b.count == 0) return complete(std::move(h), user_ex, {}, 0);
  writing = true;
  write_op = op;
  wbufs = b;
  wh.emplace(std::move(h));
  try_write();
  s->after_io();
}

void ChannelImpl::try_write() {
  if (!writing) return;
  if (s->dead()) return finish_write(asio::error::connection_reset, 0);
  if (remote_closed) return finish_write(asio::error::broken_pipe, 0);
  if (s->queued >= s->limits.output_budget) return s->add_waiter(shared_from_this());
  const uint32_t window = ssh_channel_window_size(ch);
  if (window == 0) return s->add_waiter(shared_from_this());
  std::size_t budget = std::min<std::size_t>({window, s->limits.max_write, s->limits.output_budget - s->queued});
  std::size_t total = 0;
  for (std::size_t i = 0; i < wbufs.count && budget > 0; ++i) {
    const auto& b = wbufs.bufs[i];
    const auto n = static_cast<uint32_t>(std::min(b.size(), budget));
    const int rc = ssh_channel_write(ch, b.data(), n);
    // libssh may have handled incoming packets meanwhile, and our callbacks
    // may already have ended this write (the peer closed the channel).
    if (!writing) return;
    if (rc < 0) {
      if (total > 0) break;
      return finish_write(asio::error::broken_pipe, 0);
    }
    total += static_cast<std::size_t>(rc);
    budget -= static_cast<std::size_t>(rc);
    if (static_cast<uint32_t>(rc) < n) break;
  }
  if (total == 0) return s->add_waiter(shared_from_this());
  s->queued += total;
  if ((ssh_get_poll_flags(s->s) & SSH_WRITE_PENDING) == 0) s->queued = 0;
  finish_write({}, total);
}

void ChannelImpl::do_send_eof() {
  if (released || eof_sent) return;
  if (writing) {
    eof_wanted = true;
    return;
  }
  eof_wanted = false;
  eof_sent = true;
  if (!s->dead() && !remote_closed) ssh_channel_send_eof(ch);
  s->after_io();
}

void ChannelImpl::do_close() {
  if (released || closed) return;
  closed = true;
  if (reading) finish_read(asio::error::operation_aborted, 0);
  if (writing) finish_write(asio::error::operation_aborted, 0);
  if (waiting) {
    auto& w = s->writers_waiting;
    w.erase(std::remove(w.begin(), w.end(), shared_from_this()), w.end());
    waiting = false;
  }
  if (!s->dead() && !remote_closed) ssh_channel_close(ch);
  s->after_io();
}

void ChannelImpl::release() {
  if (released) return;
  do_close();
  released = true;
  ssh_remove_channel_callbacks(ch, &cbs);
  s->channels.erase(ch);
  ssh_channel_free(ch);
  ch = nullptr;
  s->after_io();
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(std::shared_ptr<ChannelImpl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto strand = impl->s->strand;
  asio::dispatch(strand, [impl = std::move(impl)] { impl->release(); });
}

Channel::executor_type Channel::get_executor() const { return impl_->user_ex; }
const std::string& Channel::originator() const { return impl_->originator; }
int Channel::originator_port() const { return impl_->originator_port; }

void Channel::start_read(const std::shared_ptr<ChannelImpl>& impl, asio::mutable_buffer buf, ReadHandler h) {
  const auto op = impl->watch_cancellation(h, true);
  asio::dispatch(impl->s->strand,
                 [impl, buf, op, h = std::move(h)]() mutable { impl->do_read(buf, std::move(h), op); });
}

void Channel::start_write(const std::shared_ptr<ChannelImpl>& impl, WriteBuffers bufs, WriteHandler h) {
  const auto op = impl->watch_cancellation(h, false);
  asio::dispatch(impl->s->strand,
                 [impl, bufs, op, h = std::move(h)]() mutable { impl->do_write(bufs, std::move(h), op); });
}

void Channel::shutdown_send() {
  if (!impl_) return;
  asio::dispatch(impl_->s->strand, [impl = impl_] { impl->do_send_eof(); });
}

void Channel::close() {
  if (!impl_) return;
  asio::dispatch(impl_->s->strand, [impl = impl_] { impl->do_close(); });
}

// ---------------------------------------------------------------------------
// Session

Session::Session(asio::io_context& io, SessionLimits limits) : impl_(std::make_unique<Impl>(io, limits)) {
  impl_->self_ptr = this;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::create(asio::io_context& io, SessionLimits limits) {
  return std::shared_ptr<Session>(new Session(io, limits));
}

asio::any_io_executor Session::get_executor() const { return impl_->strand; }

void Session::async_connect(ConnectSettings settings, std::function<void(std::optional<ConnectError>)> handler) {
  asio::dispatch(impl_->strand, [self = shared_from_this(), settings = std::move(settings),
                                 handler = std::move(handler)]() mutable {
    self->impl_->start_connect(std::move(settings), std::move(handler));
  });
}

void Session::async_listen_forward(std::string address, int port,
                                   std::function<void(std::optional<std::string>)> handler) {
  asio::dispatch(impl_->strand, [self = shared_from_this(), address = std::move(address), port,
                                 handler = std::move(handler)]() mutable {
    auto& d = *self->impl_;
    if (d.dead() || d.phase != Impl::Phase::serving) return handler(d.dead_reason.empty() ? "not connected" : d.dead_reason);
    if (d.forward) return handler(std::string("a listener request is already pending"));
    d.forward = Impl::Forward{std::move(address), port, std::move(handler)};
    d.after_io();
  });
}

void Session::async_accept(std::function<void(error_code, Channel)> handler) {
  asio::dispatch(impl_->strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->start_accept(std::move(handler));
  });
}

void Session::async_keepalive(std::function<void(std::optional<std::string>)> handler) {
  asio::dispatch(impl_->strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->send_keepalive(std::move(handler));
  });
}

void Session::close() {
  asio::dispatch(impl_->strand, [self = shared_from_this()] { self->impl_->do_close(); });
}

void Session::async_shutdown(std::function<void()> done) {
  asio::dispatch(impl_->strand, [self = shared_from_this(), done = std::move(done)] {
    self->impl_->do_shutdown();
    if (done) done();
  });
}

}  // namespace ferrovel::ssh
