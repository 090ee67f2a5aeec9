#include "ferrovel/http/proxy/proxy_request.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include "ferrovel/http/proxy/access.hpp"
#include "ferrovel/http/proxy/bad_gateway.hpp"
#include "ferrovel/http/proxy/forwarding.hpp"
#include "ferrovel/http/proxy/log_error.hpp"
#include "ferrovel/http/proxy/websocket.hpp"
#include "ferrovel/http/stream_util.hpp"

// GCC 12 takes Asio's recycling allocation of large coroutine frames for a
// mismatched new/delete pair (it inlines operator new but not delete).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ferrovel::http::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::array<std::string_view, 5> kConnectionHeaders{"Connection", "Keep-Alive", "Proxy-Connection",
                                                             "Transfer-Encoding", "Upgrade"};

std::vector<LogValue> kv(std::initializer_list<LogValue> l) { return std::vector<LogValue>(l); }

// The copy buffer for an answer's body: its length when it says one (at
// least 512 bytes), at most 64 KiB.
std::size_t bodyBufferSize(std::string_view contentLength) {
  constexpr std::size_t kMax = 64 * 1024;
  constexpr std::size_t kMin = 512;
  if (contentLength.empty() || contentLength.size() > 9) return kMax;
  std::size_t n = 0;
  for (char c : contentLength) {
    if (c < '0' || c > '9') return kMax;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return std::clamp(n, kMin, kMax);
}

// Whether the URL "http://<address><uri>" parses: the host part may not hold
// blanks, controls or characters no host may have.
std::optional<std::string> badUrl(const std::string& url, std::string_view host) {
  for (unsigned char c : host) {
    if (c < ' ' || c == 0x7f) return "parse \"" + url + "\": net/url: invalid control character in URL";
    if (c == ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '%' || c == '"' || c == '<' ||
        c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return "parse \"" + url + "\": invalid character \"" + std::string(1, static_cast<char>(c)) +
             "\" in host name";
    }
  }
  return std::nullopt;
}

// bcrypt costs tens to hundreds of milliseconds of CPU per check (more with a
// high cost factor). It runs on two workers of its own, never on the data
// plane's thread, so a request with credentials (or a stream of wrong ones)
// holds only itself: every other request and tunnel keeps moving meanwhile.
//
// The workers are a service of the requests' io_context: a check still
// running when the io_context is destroyed holds the waiting request, whose
// resumption is bound to a strand of that io_context. The service's shutdown
// waits for the running checks and destroys the waiting requests while the
// io_context's other services still exist (a process-wide pool would run or
// destroy them after the io_context is gone).
class CredentialWorkers final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CredentialWorkers(asio::execution_context& ctx) : service(ctx), pool_(std::in_place, 2) {}
  asio::thread_pool& pool() { return *pool_; }

 private:
  void shutdown() override {
    pool_->stop();
    pool_->join();
    pool_.reset();
  }
  std::optional<asio::thread_pool> pool_;
};

bool needsBcrypt(const ProxyTunnel& tunnel) {
  return isBcryptHash(tunnel.AuthToken) || !tunnel.AuthUsername.empty() || !tunnel.AuthPassword.empty();
}

awaitable<std::optional<Denial>> checkAccessOffThePlane(const ProxyTunnel& tunnel, const Header& header,
                                                        std::chrono::milliseconds pause) {
  if (!needsBcrypt(tunnel)) co_return checkAccess(tunnel, header, pause);
  // The awaiting coroutine resumes on its own executor once the worker is done.
  // A stop of the request is not passed on to the worker: the check is short
  // and cannot be cut, and a cancellation that arrived as the check ended
  // made the worker's coroutine throw on the pool's thread, which ended the
  // process. The request sees its stop when it resumes.
  auto ex = co_await asio::this_coro::executor;
  auto& workers = asio::use_service<CredentialWorkers>(asio::query(ex, asio::execution::context));
  co_return co_await asio::co_spawn(
      workers.pool(),
      [&tunnel, &header, pause]() -> awaitable<std::optional<Denial>> { co_return checkAccess(tunnel, header, pause); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

bool isConnectionHeader(std::string_view canonicalName) {
  for (auto h : kConnectionHeaders) {
    if (h == canonicalName) return true;
  }
  return false;
}

awaitable<void> relayBoth(std::shared_ptr<ByteStream> visitor, std::shared_ptr<ByteStream> upstream) {
  auto ex = co_await asio::this_coro::executor;
  using Signals = asio::experimental::channel<void(error_code)>;
  auto signals = std::make_shared<Signals>(ex, 2);
  auto copy = [](std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to,
                 std::shared_ptr<Signals> done) -> awaitable<void> {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto [rec, n] = co_await from->readSome(asio::buffer(buf));
      if (rec) break;
      const error_code wec = co_await to->writeAll(asio::buffer(buf.data(), n));
      if (wec) break;
    }
    done->try_send(error_code{});
  };
  asio::co_spawn(ex, copy(visitor, upstream, signals), asio::detached);
  asio::co_spawn(ex, copy(upstream, visitor, signals), asio::detached);
  co_await signals->async_receive(use_tuple);
  visitor->close();
  upstream->close();
  // Closing both ends stops the other copy at once; it is waited for so
  // that no copy outlives the relay (and the ends it uses).
  co_await signals->async_receive(use_tuple);
}

namespace {

awaitable<void> proxyUpgradeH2(ResponseWriter& w, RequestBody& body, std::shared_ptr<ByteStream> upstream,
                               const UpstreamExchange& res, const ProxyTunnel& tunnel) {
  (void)body;
  if (auto proto = res.header.get("Sec-WebSocket-Protocol"); !proto.empty()) {
    w.header().set("Sec-WebSocket-Protocol", proto);
  }
  co_await w.writeHeader(200);
  const error_code fec = co_await w.flush();
  if (fec) {
    upstream->close();
    co_return;
  }
  (void)tunnel;
  // The visitor's side: the stream's data in, flushed writes out.
  struct H2Side final : ByteStream {
    ResponseWriter& w;
    RequestBody& body;
    H2Side(ResponseWriter& rw, RequestBody& rb) : w(rw), body(rb) {}
    awaitable<ReadResult> readSome(asio::mutable_buffer buf) override {
      if (closed) co_return ReadResult{asio::error::operation_aborted, 0};
      const ReadResult got = co_await body.readBody(buf);
      co_return got;
    }
    awaitable<error_code> writeAll(asio::const_buffer buf) override {
      if (closed) co_return asio::error::operation_aborted;
      const error_code wec = co_await w.write(buf);
      if (wec) co_return wec;
      const error_code fec = co_await w.flush();
      co_return fec;
    }
    void close() override {
      if (closed) return;
      closed = true;
      body.cancelRead();
    }
    bool closed = false;
  };
  auto side = std::make_shared<H2Side>(w, body);
  co_await relayBoth(side, upstream);
}

awaitable<void> proxyUpgrade(ResponseWriter& w, const Request& r, RequestBody& body, UpstreamExchange& res,
                             const ProxyTunnel& tunnel) {
  std::shared_ptr<ByteStream> upstream = res.takeStream();
  if (!upstream) {
    LogError("websocket: upstream body is not read-writable", kv({std::string("domain"), tunnel.Domain}));
    co_await w.writeHeader(502);
    co_return;
  }
  if (r.protoMajor >= 2) {
    co_await proxyUpgradeH2(w, body, upstream, res, tunnel);
    upstream->close();
    co_return;
  }
  if (!w.canHijack()) {
    LogError("websocket: downstream does not support hijack", kv({std::string("domain"), tunnel.Domain}));
    co_await w.writeHeader(500);
    upstream->close();
    co_return;
  }
  auto taken = w.hijack();
  if (!taken) {
    LogError("websocket: hijack failed",
             kv({std::string("domain"), tunnel.Domain, std::string("error"), ErrorValue{taken.error()}}));
    upstream->close();
    co_return;
  }
  std::shared_ptr<ByteStream> visitor = std::move(*taken);

  // The upstream's 101 head, as it came, without framing headers.
  bhttp::response<bhttp::empty_body> head;
  head.version(res.version);
  head.result(static_cast<unsigned>(res.status));
  head.reason(res.reason);
  for (const auto& [name, values] : res.header.entries()) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    for (const auto& v : values) head.insert(name, v);
  }
  std::ostringstream os;
  os << head.base();
  const std::string bytes = os.str();
  const error_code ec = co_await visitor->writeAll(asio::buffer(bytes));
  if (ec) {
    LogError("websocket: writing 101 to client failed",
             kv({std::string("domain"), tunnel.Domain, std::string("error"), ErrorValue{ec.message()}}));
    visitor->close();
    upstream->close();
    co_return;
  }
  co_await relayBoth(visitor, upstream);
}

}  // namespace

awaitable<void> proxyRequest(ResponseWriter& w, const Request& r, RequestBody& body, const ProxyTarget& target) {
  const ProxyTunnel& tunnel = target.tunnel;

  // 1. Disabled tunnel.
  if (!tunnel.Enabled) {
    w.header().set("X-Ferrovel-Error", "disabled");
    co_await replyText(w, 503, "Tunnel is disabled");
    co_return;
  }

  // 2. Access control.
  if (auto denial = co_await checkAccessOffThePlane(tunnel, r.header, target.settings.wrong_credentials_pause)) {
    w.header().set("WWW-Authenticate", denial->challenge);
    co_await replyText(w, denial->status, denial->body);
    if (denial->pause.count() > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, denial->pause);
      co_await pause.async_wait(use_tuple);
    }
    co_return;
  }

  // 3. The outgoing header set.
  Header out = r.header;
  out.del("X-Ferrovel-Healthcheck");
  if (hasCredentials(tunnel)) out.del("Authorization");

  // 4. The upstream URL.
  const std::string address = joinHostPort(target.host, std::to_string(target.port));
  std::string uri(r.escapedPath());
  if (uri.empty()) uri = "/";
  if (r.hasQuery()) uri += "?" + std::string(r.rawQuery());
  const std::string url = "http://" + address + uri;

  // 5. Method and body.
  const bool upgrade = tunnel.Websockets && isWebSocketUpgrade(r);
  const bool translated = tunnel.Websockets && isH2WebSocketConnect(r);
  UpstreamRequest up;
  up.method = translated ? "GET" : r.method;
  up.address = address;
  up.target = uri;
  up.body = translated ? nullptr : &body;
  up.contentLength = translated ? std::optional<std::uint64_t>(0) : r.contentLength;

  // 6. The request must be well formed.
  std::optional<std::string> createError = badUrl(url, target.host);
  if (!createError) {
    bool methodOk = !up.method.empty();
    for (unsigned char c : up.method) {
      if (c <= ' ' || c >= 0x7f) methodOk = false;
    }
    if (!methodOk) createError = "net/http: invalid method \"" + up.method + "\"";
  }
  if (createError) {
    LogError("failed to create upstream request",
             kv({std::string("domain"), tunnel.Domain, std::string("error"), ErrorValue{*createError}}));
    co_await replyText(w, 500, "Internal server error");
    co_return;
  }

  // 7. Forwarding headers.
  auto remoteHost = setForwardingHeaders(r, out, target.behindProxy);
  if (!remoteHost) {
    LogError("failed to parse remote address",
             kv({std::string("addr"), r.remoteAddr, std::string("error"), ErrorValue{remoteHost.error()}}));
    co_await replyText(w, 500, "Internal server error");
    co_return;
  }

  // 8. Connection headers.
  out.del("Connection");
  out.del("Upgrade");
  out.del(":protocol");
  if (upgrade) {
    out.set("Connection", "Upgrade");
    const std::string asked = r.header.get("Upgrade");
    out.set("Upgrade", asked.empty() ? "websocket" : asked);
    if (translated) {
      if (!out.has("Sec-WebSocket-Key")) out.set("Sec-WebSocket-Key", newWebSocketKey());
      if (!out.has("Sec-WebSocket-Version")) out.set("Sec-WebSocket-Version", "13");
    }
  }

  // 9. Header templates.
  applyHeaderTemplates(tunnel.HeaderUp, r, schemeOf(r), *remoteHost, out);

  // 10. The upstream Host.
  up.host = tunnel.Domain;
  up.header = std::move(out);

  // 11. Scanner-probe guess, for the failure report.
  const ProbeGuess probe = likelyScannerProbe(r);

  // 12. The exchange.
  auto sent = co_await target.client->send(std::move(up));

  // 13. Failure report; none when the connection's owner ended the
  // exchange (the tunnel is being torn down: nothing failed, and nobody is
  // left to read a page).
  bool ended = false;
  if (!sent) ended = co_await cancelledHere();
  if (ended) {
    w.abort();
    co_return;
  }
  if (!sent) {
    logUpstreamFailure(r, tunnel, probe, sent.error());
    const auto page = renderBadGateway(tunnel);
    for (const auto& [name, value] : page.headers) w.header().set(name, value);
    co_await replyText(w, page.status, page.body);
    co_return;
  }
  auto& res = **sent;

  // 14. The answer.
  if (upgrade && res.status == 101) {
    co_await proxyUpgrade(w, r, body, res, tunnel);
    co_await res.finish();
    co_return;
  }
  const bool h2 = r.protoMajor >= 2;
  for (const auto& [name, values] : res.header.entries()) {
    if (h2 && isConnectionHeader(name)) continue;
    w.header().setValues(name, values);
  }
  const error_code hec = co_await w.writeHeader(res.status);
  if (!hec) {
    // Most answers are small and say their length: the buffer is sized to
    // the body (and left uninitialised), not 64 KiB cleared per response.
    const std::size_t size = bodyBufferSize(res.header.get("Content-Length"));
    const auto buf = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
      auto [rec, n] = co_await res.readBody(asio::buffer(buf.get(), size));
      if (rec == asio::error::eof) break;
      if (rec) {
        w.abort();
        break;
      }
      const error_code wec = co_await w.write(asio::buffer(buf.get(), n));
      if (wec) {
        w.abort();
        break;
      }
    }
  }
  co_await res.finish();
}

Handler proxyHandler(std::shared_ptr<const ProxyTarget> target) {
  // The target lives as long as the handler (the server's connections hold it).
  return [target](const Request& r, RequestBody& body, ResponseWriter& w) { return proxyRequest(w, r, body, *target); };
}

}  // namespace ferrovel::http::proxy
