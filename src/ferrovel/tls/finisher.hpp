#pragma once

// How each layer of a relayed connection ends its write side (half-close)
// and is finally closed: one Finisher<Stream> per stream type, for a TCP
// socket, an SSH channel and TLS over any of them (docs/stream-stack.md).
//
//   close_write()  ends the write side once; the read side stays open;
//   finish()       waits for what close_write() started (a TLS alert on its
//                  way out), cutting it short by ending the layer below;
//   cut()          ends both directions now (pending operations fail) but
//                  leaves the object usable, so its operations can complete;
//   close()        releases the lowest layer.
//
// A Finisher refers to its stream, which must outlive it, and is used on the
// stream's executor.

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "ferrovel/ssh/session.hpp"

namespace ferrovel::tls {

template <typename Stream>
class Finisher;

template <>
class Finisher<boost::asio::ip::tcp::socket> {
 public:
  using socket = boost::asio::ip::tcp::socket;
  explicit Finisher(socket& s) : sock_(s) {}
  // FIN.
  void close_write() {
    boost::system::error_code ignored;
    sock_.shutdown(socket::shutdown_send, ignored);
  }
  boost::asio::awaitable<void> finish() { co_return; }
  void cut() {
    boost::system::error_code ignored;
    sock_.shutdown(socket::shutdown_both, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  socket& sock_;
};

template <>
class Finisher<ssh::Channel> {
 public:
  explicit Finisher(ssh::Channel& c) : ch_(c) {}
  // SSH EOF, once every earlier write is in the channel.
  void close_write() { ch_.shutdown_send(); }
  boost::asio::awaitable<void> finish() { co_return; }
  void cut() { ch_.close(); }
  void close() { ch_.close(); }

 private:
  ssh::Channel& ch_;
};

// TLS: close_write() queues a close-notify alert while the read side stays
// open for the peer's answer. OpenSSL would otherwise wait for the peer's own
// alert (and read on its own behalf, racing the relay's reads), so the
// shutdown runs as if the peer's alert were already in, and the flag is
// cleared again as soon as the alert is queued: reads go on as before.
template <typename Next>
class Finisher<boost::asio::ssl::stream<Next>> {
 public:
  explicit Finisher(boost::asio::ssl::stream<Next>& s)
      : tls_(s), next_(s.next_layer()), state_(std::make_shared<State>(s.get_executor())) {}

  void close_write() {
    if (shutting_) return;
    shutting_ = true;
    SSL* ssl = tls_.native_handle();
    const int before = SSL_get_shutdown(ssl);
    SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
    tls_.async_shutdown([state = state_](boost::system::error_code) {
      state->finished = true;
      state->done.cancel();
    });
    // The alert is in the output by now (the first step of the operation ran
    // inside the call); only its write to the layer below is still pending.
    SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
  }

  boost::asio::awaitable<void> finish() {
    if (!shutting_ || state_->finished) co_return;
    next_.cut();
    co_await state_->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void cut() { next_.cut(); }
  void close() { next_.close(); }

 private:
  struct State {
    explicit State(const typename boost::asio::ssl::stream<Next>::executor_type& ex) : done(ex) {
      done.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer done;
    bool finished = false;
  };
  boost::asio::ssl::stream<Next>& tls_;
  Finisher<Next> next_;
  bool shutting_ = false;
  std::shared_ptr<State> state_;
};

}  // namespace ferrovel::tls
