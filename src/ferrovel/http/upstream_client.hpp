#pragma once

// The request proxy's HTTP/1.1 client towards the local upstream: plain TCP,
// Beast's serializer and parser, connections kept for reuse per upstream
// address (a bounded idle pool), redirects never followed (a 3xx answer is
// an answer like any other).
//
// Every exchange is bounded by UpstreamSettings::exchange_limit, counted
// from the moment it starts and covering connecting, sending, waiting for
// the response head and reading the response body; when it expires the
// connection is closed, so a pending head read fails (the exchange fails)
// and a body read fails (the body is cut short). An exchange whose answer
// is 101 Switching Protocols is not bounded once that head has arrived; its
// connection is handed over as a ByteStream.
//
// The exchange does not follow the visitor: nothing the visitor does
// cancels it, only the bound, the caller's finish(), or a terminal
// cancellation of the coroutine that awaits it (the owner of the visitor's
// connection ending it, as a tunnel's teardown does): send() then fails
// with "context canceled", a body read with operation_aborted.
//
// Interim answers (1xx other than 101) are skipped. A request with no body
// that fails on a reused connection before any byte of an answer came back
// is sent once more on a new connection (the upstream may have closed the
// idle connection meanwhile).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ferrovel/http/header.hpp"
#include "ferrovel/http/server.hpp"

namespace ferrovel::http {

struct UpstreamSettings {
  std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(30);
  // Idle connections kept per upstream address, and how long one may idle.
  // A tunnel has one upstream, and keeping fewer than it has visitors at
  // once makes every request past that number dial afresh (a fifth of all
  // requests with 200 busy visitors and 64 kept); an idle connection holds
  // no buffer.
  std::size_t max_idle_per_host = 256;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // Largest response head.
  std::uint32_t header_limit = 1 << 20;
};

struct UpstreamRequest {
  std::string method;
  // Dial address "host:port" (an IPv6 host in brackets).
  std::string address;
  // The request target: escaped path and "?query".
  std::string target;
  // The "Host" the upstream receives.
  std::string host;
  // Every other header. "Host", "Content-Length", "Transfer-Encoding" and
  // "Trailer" in it are ignored: the framing is the client's.
  Header header;
  // The body's length: none when unknown (sent chunked). With a length of 0
  // or no body source nothing is sent after the head.
  std::optional<std::uint64_t> contentLength = 0;
  RequestBody* body = nullptr;
};

class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;
  int status = 0;
  std::string reason;
  unsigned version = 11;  // 10 or 11
  // The answer's headers ("Transfer-Encoding" left out: the framing was the
  // client's business).
  Header header;

  // Some body bytes; (eof, 0) at the end; another error when the body was
  // cut short (the bound, the upstream went away).
  virtual awaitable<ReadResult> readBody(boost::asio::mutable_buffer buf) = 0;
  // A 101 answer's connection; null for any other answer or a second call.
  virtual std::unique_ptr<ByteStream> takeStream() = 0;
  // Ends the exchange: stops sending a body the upstream no longer reads and
  // keeps the connection for reuse when the exchange was complete and clean.
  // Must be awaited before the request body source goes away.
  virtual awaitable<void> finish() = 0;
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamSettings settings = {});
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  const UpstreamSettings& settings() const { return settings_; }

  // Sends the request and waits for the response head. The error reads like
  //   Get "http://127.0.0.1:3000/": dial tcp 127.0.0.1:3000: connect: connection refused
  // (the method with its first letter in upper case, the URL, the cause).
  // Runs on the caller's executor; safe to call from many at once.
  awaitable<std::expected<std::unique_ptr<UpstreamExchange>, std::string>> send(UpstreamRequest request);

  // Idle connections held for an address (for tests).
  std::size_t idleCount(const std::string& address) const;

  struct Pool;

 private:
  UpstreamSettings settings_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace ferrovel::http
