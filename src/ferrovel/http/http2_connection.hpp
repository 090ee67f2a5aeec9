#pragma once

// Pumps an Http2Session (http2_session.hpp) over any AsyncStream: one
// coroutine reads and feeds, one writes what the session has to send; both
// on the stream's executor (a strand). The connection ends when the visitor
// closes it, a protocol error ends the session (after its GOAWAY is
// written), or the session has nothing more to read or write.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrovel/http/http2_session.hpp"
#include "ferrovel/http/stream_util.hpp"

namespace ferrovel::http {

namespace detail {

template <typename Stream>
struct Http2Pump : std::enable_shared_from_this<Http2Pump<Stream>> {
  Http2Pump(Stream s, ConnectionInfo info, Handler handler, Http2Settings settings,
            std::shared_ptr<ConnectionStopper> stopper_)
      : stream(std::move(s)), wake(stream.get_executor()), stopper(std::move(stopper_)) {
    session = Http2Session::create(stream.get_executor(), std::move(info), std::move(handler), settings);
  }

  Stream stream;
  std::shared_ptr<Http2Session> session;
  boost::asio::steady_timer wake;
  std::shared_ptr<ConnectionStopper> stopper;
  bool pending = false;
  bool readerDone = false;

  void kick() {
    pending = true;
    wake.cancel();
  }

  awaitable<void> reader() {
    auto self = this->shared_from_this();
    if (stopper) {
      // Ends the connection at once, its handlers included. The pump may be
      // gone already (the visitor left) while handlers still run: they hold
      // the session, not the pump.
      stopper->attach([pump = this->weak_from_this(), weakSession = std::weak_ptr<Http2Session>(session)] {
        if (auto s = weakSession.lock()) s->stop();
        if (auto p = pump.lock()) {
          closeLowest(p->stream);
          p->kick();
        }
      });
    }
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
      if (n > 0) {
        if (!session->feed(std::span<const std::uint8_t>(buf.data(), n))) break;
      }
      if (ec) break;
      if (!session->wantsRead() && !session->wantsWrite()) break;
    }
    readerDone = true;
    kick();
  }

  awaitable<void> writer() {
    auto self = this->shared_from_this();
    std::string out;
    for (;;) {
      out.clear();
      pending = false;
      if (!session->takeOutput(out)) break;
      if (!out.empty()) {
        auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
        continue;
      }
      if (readerDone) break;
      if (!session->wantsRead() && !session->wantsWrite()) break;
      if (!pending) {
        wake.expires_at(std::chrono::steady_clock::time_point::max());
        co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
    }
    session->terminate();
    session->onOutputReady = nullptr;
    closeLowest(stream);
  }
};

}  // namespace detail

// Serves HTTP/2 on the stream (after TLS chose "h2"). Returns at once; a
// stopper in `hooks` is made with the stream's executor.
template <typename Stream>
void serveHttp2(Stream stream, ConnectionInfo info, Handler handler, Http2Settings settings = {},
                ServeHooks hooks = {}) {
  auto pump = std::make_shared<detail::Http2Pump<Stream>>(std::move(stream), std::move(info), std::move(handler),
                                                          settings, std::move(hooks.stopper));
  pump->session->onGone = std::move(hooks.done);
  std::weak_ptr<detail::Http2Pump<Stream>> weak = pump;
  pump->session->onOutputReady = [weak] {
    if (auto p = weak.lock()) p->kick();
  };
  auto ex = pump->stream.get_executor();
  boost::asio::co_spawn(ex, pump->reader(), boost::asio::detached);
  boost::asio::co_spawn(ex, pump->writer(), boost::asio::detached);
}

}  // namespace ferrovel::http
