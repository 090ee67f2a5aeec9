#pragma once

// The server side of one HTTP/2 connection on nghttp2, as bytes in and bytes
// out: feed() takes what the visitor sent, takeOutput() gives what is to be
// sent back. No socket inside; http2_connection.hpp pumps it over a stream.
//
// Each request starts its handler (server.hpp) on the session's executor
// (the connection's strand; every call here must be made on it). Many
// streams run at once.
//
// Flow control follows both sides' pace. Incoming: window updates are sent
// only as handlers read the body, so a visitor can never have more than one
// stream window (Http2Settings::stream_window) of a stream's body buffered
// here, nor more than the connection window in all. Outgoing: a handler's
// write waits while more than stream_output_high bytes of its stream are
// waiting for the visitor's window.
//
// Extended CONNECT (RFC 8441) is announced only when
// Http2Settings::extended_connect is on (FERROVEL_HTTP2_EXTENDED_CONNECT=1).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ferrovel/http/server.hpp"
#include "ferrovel/http/server_connection.hpp"

struct nghttp2_session;

namespace ferrovel::http {

struct Http2Settings {
  bool extended_connect = false;
  std::uint32_t max_concurrent_streams = 250;
  std::uint32_t stream_window = 256 * 1024;
  std::uint32_t connection_window = 4 * 1024 * 1024;
  std::size_t stream_output_high = 256 * 1024;
  std::size_t sniff_buffer = 4096;

  // Defaults, with extended CONNECT on when the environment variable
  // FERROVEL_HTTP2_EXTENDED_CONNECT is "1".
  static Http2Settings fromEnvironment();
};

class Http2Stream;

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  static std::shared_ptr<Http2Session> create(boost::asio::any_io_executor ex, ConnectionInfo info, Handler handler,
                                              Http2Settings settings);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Bytes from the visitor. The error (a protocol violation) ends the
  // connection; takeOutput may still hold a GOAWAY to send first.
  std::expected<void, std::string> feed(std::span<const std::uint8_t> data);
  // Appends every byte nghttp2 wants sent now.
  std::expected<void, std::string> takeOutput(std::string& out);
  // Whether the connection still wants to read / has something to write.
  bool wantsRead() const;
  bool wantsWrite() const;
  // The connection is gone: every stream's pending and later operations
  // fail. Idempotent.
  void terminate();
  bool terminated() const { return terminated_; }
  // Ends the connection at once: every running handler is cancelled (what
  // it waits on, an upstream exchange included, fails), then terminate().
  void stop();

  // Called (on the executor) whenever new output may be available.
  std::function<void()> onOutputReady;
  // Called when the session is destroyed: its pump and every handler it
  // started have ended.
  std::function<void()> onGone;

  std::size_t openStreams() const { return streams_.size(); }

 private:
  friend class Http2Stream;
  Http2Session(boost::asio::any_io_executor ex, ConnectionInfo info, Handler handler, Http2Settings settings);
  void outputReady();
  void startRequest(std::int32_t id);

  friend struct Http2Callbacks;

  boost::asio::any_io_executor ex_;
  ConnectionInfo info_;
  Handler handler_;
  Http2Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::map<std::int32_t, std::weak_ptr<Http2Stream>> handlers_;  // running, open stream or not
  bool terminated_ = false;
};

}  // namespace ferrovel::http
