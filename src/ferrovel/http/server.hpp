#pragma once

// What an HTTP handler sees of one exchange, whatever the protocol the
// visitor speaks (HTTP/1.1 in server_connection.hpp, HTTP/2 in http2_*.hpp):
// the request head (request.hpp), the request body to read, and a response
// writer in the manner of a well-kept server:
//  - header() can be changed until the head is sent;
//  - the head goes out on writeHeader(), or on the first write() of body
//    bytes once enough of them are held back to sniff a content type
//    (4 KiB) or on flush(), or when the handler returns; a response that is
//    complete when the handler returns gets a Content-Length;
//  - "Date" is added, and a body without "Content-Type" is labelled by
//    sniffing its first bytes;
//  - abort() ends the exchange as broken: the visitor sees the response cut
//    short (no final chunk, connection closed), never a false complete one.
//
// All of it runs on the connection's strand; no call may be made from
// elsewhere. Errors are asio/beast error codes; none is thrown.
//
// Coroutines in this folder take every co_await result into a variable
// before testing it: GCC 12 miscompiles `if (co_await x) co_return;` (the
// frame is resumed at an invalid point and traps).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "ferrovel/http/header.hpp"
#include "ferrovel/http/request.hpp"

namespace ferrovel::http {

using error_code = boost::system::error_code;
template <typename T>
using awaitable = boost::asio::awaitable<T>;

// Bytes read and the error; (0, no error) never happens: the end of a body
// or stream is (0, boost::asio::error::eof).
using ReadResult = std::pair<error_code, std::size_t>;

// A two-way byte stream: the visitor's connection after it was taken over,
// or the upstream's connection after a 101 answer. Bytes already read from it
// before the hand-over are delivered first.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual awaitable<ReadResult> readSome(boost::asio::mutable_buffer buf) = 0;
  virtual awaitable<error_code> writeAll(boost::asio::const_buffer buf) = 0;
  // Ends the stream in both directions; pending operations fail. Idempotent.
  virtual void close() = 0;
};

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Some body bytes; (eof, 0) at the end. The first read of an HTTP/1.1
  // request with "Expect: 100-continue" sends the interim answer.
  virtual awaitable<ReadResult> readBody(boost::asio::mutable_buffer buf) = 0;
  // Makes a pending and every later readBody end with operation_aborted,
  // and (HTTP/2) a write waiting for the visitor's window give up; the
  // response can still be completed. Ends a relay over an HTTP/2 stream.
  virtual void cancelRead() {}
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual bool headSent() const = 0;
  virtual awaitable<error_code> writeHeader(int status) = 0;
  virtual awaitable<error_code> write(boost::asio::const_buffer data) = 0;
  virtual awaitable<error_code> flush() = 0;
  virtual void abort() = 0;

  // HTTP/1.x only: take the connection over (upgrades). Afterwards the
  // server leaves the connection alone; nothing may be written through the
  // writer. The error says why it cannot be done.
  virtual bool canHijack() const { return false; }
  virtual std::expected<std::unique_ptr<ByteStream>, std::string> hijack() {
    return std::unexpected(std::string("connection cannot be taken over"));
  }
};

using Handler = std::function<awaitable<void>(const Request&, RequestBody&, ResponseWriter&)>;

// The owner's way to end a served connection at once (a tunnel session that
// is torn down): stop() closes the visitor's stream and cancels what the
// handlers are waiting on, an upstream exchange included, so the connection
// and its handlers end without waiting for any peer. Everything but stop()
// runs on the connection's executor, given at construction.
class ConnectionStopper : public std::enable_shared_from_this<ConnectionStopper> {
 public:
  explicit ConnectionStopper(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // From any thread; idempotent. A stopper stopped before a server took the
  // connection ends it as soon as the server does.
  void stop();
  bool stopped() const { return stopped_; }

  // What ends the connection now, replacing (and returning) the previous
  // one; run at once when the stopper was stopped already.
  std::function<void()> attach(std::function<void()> end);

 private:
  boost::asio::any_io_executor ex_;
  std::function<void()> end_;
  bool stopped_ = false;
};

// What the owner of a connection may hand the server, all optional.
struct ServeHooks {
  // Ends the connection on request.
  std::shared_ptr<ConnectionStopper> stopper;
  // Runs once the connection and every handler it started have ended (a
  // connection taken over counts as ended when its handler returns).
  std::function<void()> done;
};

// The answer of a server that cannot parse the request or its head is too
// large, and of a cleaned-path redirect, rendered by the servers alike.
// Whether the path of a target is in clean form (no "//", "." or ".."
// segments); when not, the location of the permanent redirect.
std::optional<std::string> cleanPathRedirect(const Request& r);

// The body writes of an answer made whole, with the usual headers.
awaitable<void> replyText(ResponseWriter& w, int status, std::string_view body);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now (cached per second).
std::string httpDateNow();

// A content type for a body that has none, from its first bytes.
std::string sniffContentType(std::string_view firstBytes);

// Reason phrase of a status code (Beast's table), "" for an unknown one.
std::string_view reasonPhrase(int status);

}  // namespace ferrovel::http
