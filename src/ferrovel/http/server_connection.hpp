#pragma once

// The HTTP/1.1 server side of one connection, over any AsyncStream (a TCP
// socket, an SSH channel, TLS over either). Beast's parser reads each
// request head and streams the request body; Beast's serializer writes the
// response head and streams the body, sized or chunked. Requests on one
// connection are served one after the other (keep-alive).
//
// Bounds: the wait for a request head, from the moment the connection is
// ready for it until the head is complete (this is also the idle time of a
// kept-alive connection), is limited by ServerSettings::head_timeout; a head
// larger than header_limit is answered 431 and a malformed one 400, both
// closing the connection. Bodies, responses and taken-over connections have
// no time limit unless the settings give one per operation (body_timeout for
// each read of a request body, write_timeout for each write; the directory
// server uses them): an operation that takes longer closes the connection.
// When a handler leaves part of the request body unread, at most drain_limit
// bytes are skipped to keep the connection; past that it is closed.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "ferrovel/http/response_state.hpp"
#include "ferrovel/http/server.hpp"
#include "ferrovel/http/stream_util.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace ferrovel::http {

struct ServerSettings {
  // Longest wait for a complete request head (idle keep-alive included).
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(120);
  // Largest request head (431 past it).
  std::uint32_t header_limit = 1 << 20;
  // Body bytes held back before the head is sent, to sniff a content type
  // and to size a small response.
  std::size_t sniff_buffer = 4096;
  // Unread request body skipped after a handler to keep the connection.
  std::uint64_t drain_limit = 256 * 1024;
  // Longest wait for one read of a request body, and for one write of a
  // response; zero: no limit.
  std::chrono::steady_clock::duration body_timeout{};
  std::chrono::steady_clock::duration write_timeout{};
  // A request whose path is not in clean form is answered with the
  // permanent redirect to the clean one (cleanPathRedirect) before any
  // handler sees it.
  bool clean_path_redirect = true;
};

// What the server knows of the connection for every request on it.
struct ConnectionInfo {
  std::string remote_addr;  // "host:port", an IPv6 host in brackets
  bool tls = false;
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <typename Stream>
class Http1Connection final : public RequestBody,
                              public ResponseWriter,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(Stream stream, ConnectionInfo info, Handler handler, ServerSettings settings,
                  std::shared_ptr<ConnectionStopper> stopper)
      : stream_(std::make_shared<Stream>(std::move(stream))),
        timer_(stream_->get_executor()),
        info_(std::move(info)),
        handler_(std::move(handler)),
        settings_(settings),
        stopper_(std::move(stopper)) {}

  // Cancels the coroutine that run() is (see serveHttp1).
  asio::cancellation_slot cancellationSlot() { return cancel_.slot(); }

  awaitable<void> run() {
    auto self = this->shared_from_this();
    // A stop cancels the pending operation; the ones after it see the
    // closed stream (or their own errors) and no exception is thrown.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (stopper_) {
      stopper_->attach([weak = this->weak_from_this()] {
        if (auto c = weak.lock()) c->stopNow();
      });
    }
    for (;;) {
      parser_.emplace();
      parser_->header_limit(settings_.header_limit);
      parser_->body_limit(boost::none);
      armTimer(settings_.head_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(*stream_, buf_, *parser_, use_tuple);
      timer_.cancel();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await replyError(bhttp::status::request_header_fields_too_large);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await replyError(bhttp::status::bad_request);
        }
        break;
      }
      if (!startRequest()) {
        co_await replyError(bhttp::status::bad_request);
        break;
      }
      if (auto location = settings_.clean_path_redirect ? cleanPathRedirect(req_) : std::nullopt) {
        co_await redirect(*location);
      } else {
        co_await handler_(req_, *this, *this);
      }
      if (hijacked_) co_return;
      const bool reusable = co_await finish();
      if (!reusable) break;
      const bool drained = co_await drainBody();
      if (!drained) break;
    }
    closeLowest(*stream_);
  }

  // --- RequestBody ---
  awaitable<ReadResult> readBody(asio::mutable_buffer buf) override {
    if (!parser_ || parser_->is_done() || hijacked_) co_return ReadResult{asio::error::eof, 0};
    if (bodyError_) co_return ReadResult{bodyError_, 0};
    if (expectContinue_ && !sent100_) {
      sent100_ = true;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      bound(settings_.write_timeout);
      auto [ec, n] = co_await bhttp::async_write(*stream_, cont, use_tuple);
      unbound();
      if (ec) {
        bodyError_ = ec;
        co_return ReadResult{ec, 0};
      }
    }
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      bound(settings_.body_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, buf_, *parser_, use_tuple);
      unbound();
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = buf.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec) {
        bodyError_ = ec;
        if (got > 0) co_return ReadResult{{}, got};
        co_return ReadResult{ec, 0};
      }
      if (got > 0) co_return ReadResult{{}, got};
      if (parser_->is_done()) co_return ReadResult{asio::error::eof, 0};
    }
  }

  // --- ResponseWriter ---
  Header& header() override { return rs_.header; }
  bool headSent() const override { return rs_.headSent; }

  awaitable<error_code> writeHeader(int status) override {
    rs_.writeHeader(status);
    co_return error_code{};
  }

  awaitable<error_code> write(asio::const_buffer data) override {
    if (!rs_.wroteHeader) co_await writeHeader(200);
    if (writeError_) co_return writeError_;
    if (isHead_ || !bodyAllowedForStatus(rs_.status)) co_return error_code{};
    if (!rs_.headSent) {
      rs_.pending.append(static_cast<const char*>(data.data()), data.size());
      if (rs_.pending.size() < settings_.sniff_buffer) co_return error_code{};
      const error_code hec = co_await commitHead(false);
      if (hec) co_return hec;
      const error_code pec = co_await writePending();
      co_return pec;
    }
    const error_code ec = co_await writeBody(data);
    co_return ec;
  }

  awaitable<error_code> flush() override {
    if (!rs_.wroteHeader) co_await writeHeader(200);
    if (writeError_) co_return writeError_;
    if (!rs_.headSent) {
      const error_code hec = co_await commitHead(false);
      if (hec) co_return hec;
      const error_code pec = co_await writePending();
      co_return pec;
    }
    co_return error_code{};
  }

  void abort() override { aborted_ = true; }

  bool canHijack() const override { return !rs_.headSent; }

  std::expected<std::unique_ptr<ByteStream>, std::string> hijack() override {
    if (hijacked_) return std::unexpected(std::string("http: connection has been hijacked"));
    if (rs_.headSent) return std::unexpected(std::string("http: response already started"));
    hijacked_ = true;
    std::string early(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    return std::unique_ptr<ByteStream>(new StreamByteStream<Stream>(stream_, std::move(early)));
  }

 private:
  // Ends the connection at once, whatever its handler waits on.
  void stopNow() {
    cancel_.emit(asio::cancellation_type::terminal);
    closeLowest(*stream_);
  }

  // Bounds the operation that follows when `d` is not zero; unbound()
  // after it.
  void bound(std::chrono::steady_clock::duration d) {
    if (d <= std::chrono::steady_clock::duration::zero()) return;
    bounded_ = true;
    armTimer(d);
  }
  void unbound() {
    if (!bounded_) return;
    bounded_ = false;
    timer_.cancel();
  }

  void armTimer(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([weak = std::weak_ptr<Stream>(stream_)](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) closeLowest(*s);
    });
  }

  bool startRequest() {
    const auto& h = parser_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    req_.protoMajor = h.version() / 10;
    req_.protoMinor = h.version() % 10;
    req_.remoteAddr = info_.remote_addr;
    req_.tls = info_.tls;
    int hosts = 0;
    for (const auto& f : h) {
      const auto name = f.name_string();
      const auto value = f.value();
      if (support::iequals_ascii({name.data(), name.size()}, "Host")) {
        ++hosts;
        req_.host = std::string(value);
        continue;
      }
      if (support::iequals_ascii({name.data(), name.size()}, "Transfer-Encoding")) continue;
      req_.header.add({name.data(), name.size()}, std::string(value));
    }
    if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return false;
    if (req_.host.empty() && req_.target.starts_with("http")) {
      // Absolute form: the authority of the target.
      auto p = req_.target.find("://");
      if (p != std::string::npos) {
        auto rest = std::string_view(req_.target).substr(p + 3);
        req_.host = std::string(rest.substr(0, rest.find_first_of("/?")));
      }
    }
    if (parser_->chunked()) {
      req_.contentLength.reset();
    } else if (auto len = parser_->content_length()) {
      req_.contentLength = *len;
    } else {
      req_.contentLength = 0;
    }
    expectContinue_ = h.version() >= 11 && support::iequals_ascii(std::string(h[bhttp::field::expect]), "100-continue");
    // Per-response state.
    rs_ = ResponseState{};
    chunked_ = aborted_ = closeAfter_ = sent100_ = false;
    isHead_ = req_.method == "HEAD";
    bodyError_ = {};
    writeError_ = {};
    res_.reset();
    sr_.reset();
    return true;
  }

  // Sends the head. `final`: the handler is done, so a response whose whole
  // body is held back gets a Content-Length.
  awaitable<error_code> commitHead(bool final) {
    const auto plan = rs_.planHead(final, isHead_);
    res_.emplace();
    res_->version(req_.protoMajor * 10 + req_.protoMinor >= 11 ? 11 : 10);
    res_->result(static_cast<unsigned>(rs_.status));
    for (const auto& [name, values] : rs_.header.entries()) {
      if (support::iequals_ascii(name, "Transfer-Encoding")) continue;
      if (plan.dropContentLength && support::iequals_ascii(name, "Content-Length")) continue;
      for (const auto& v : values) res_->insert(name, v);
    }
    if (!plan.date.empty()) res_->set(bhttp::field::date, plan.date);
    if (!plan.contentType.empty()) res_->set(bhttp::field::content_type, plan.contentType);
    if (plan.addLength) {
      res_->content_length(*rs_.declared);
    } else if (!rs_.declared && bodyAllowedForStatus(rs_.status) && !isHead_) {
      if (res_->version() >= 11) {
        chunked_ = true;
        res_->chunked(true);
      } else {
        closeAfter_ = true;
      }
    }
    for (const auto& v : rs_.header.values("Connection")) {
      if (support::iequals_ascii(support::trim_ascii_space(v), "close")) closeAfter_ = true;
    }
    res_->keep_alive(!closeAfter_ && parser_->keep_alive());
    if (!res_->keep_alive()) closeAfter_ = true;
    res_->body().data = nullptr;
    res_->body().size = 0;
    res_->body().more = true;
    sr_.emplace(*res_);
    sr_->split(true);
    // The head is held and goes out with what follows it at once (the held
    // body bytes, or nothing): a small answer is one write, so one TLS
    // record and one SSH packet instead of two.
    held_.clear();
    error_code ec;
    while (!ec && !sr_->is_header_done()) {
      std::size_t n = 0;
      sr_->next(ec, [&](error_code&, const auto& buffers) {
        n = asio::buffer_size(buffers);
        const auto at = held_.size();
        held_.resize(at + n);
        asio::buffer_copy(asio::buffer(held_.data() + at, n), buffers);
      });
      sr_->consume(n);
    }
    if (ec) writeError_ = ec;
    co_return ec;
  }

  awaitable<error_code> writePending() {
    if (rs_.pending.empty()) co_return co_await writeHeld();
    std::string data = std::move(rs_.pending);
    rs_.pending.clear();
    const error_code ec = co_await writeBody(asio::buffer(data));
    co_return ec;
  }

  awaitable<error_code> writeBody(asio::const_buffer data) {
    if (isHead_ || !bodyAllowedForStatus(rs_.status) || data.size() == 0) co_return co_await writeHeld();
    if (rs_.declared && rs_.written + data.size() > *rs_.declared) {
      // More than the head promised: the response is broken (what was
      // answered before still goes out).
      co_await writeHeld();
      aborted_ = true;
      writeError_ = asio::error::message_size;
      co_return writeError_;
    }
    res_->body().data = const_cast<void*>(data.data());
    res_->body().size = data.size();
    res_->body().more = true;
    const error_code ec = co_await writeSerialized();
    if (ec) co_return ec;
    rs_.written += data.size();
    co_return error_code{};
  }

  // Writes the held head alone, if there is one (no body piece follows it
  // now).
  awaitable<error_code> writeHeld() {
    if (held_.empty()) co_return error_code{};
    bound(settings_.write_timeout);
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(held_), use_tuple);
    unbound();
    held_.clear();
    if (ec) writeError_ = ec;
    co_return ec;
  }

  // Writes the held head, if any, and what the serializer makes of the body
  // piece just set (with its chunk framing), or the last chunk, gathered
  // into one write. The piece is then let go, so that no later call sends
  // it again.
  awaitable<error_code> writeSerialized() {
    for (;;) {
      error_code ec;
      std::array<asio::const_buffer, 8> out;
      std::size_t count = 0;
      std::size_t body = 0;
      bool fits = true;
      if (!held_.empty()) out[count++] = asio::buffer(held_);
      if (sr_ && !sr_->is_done()) {
        sr_->next(ec, [&](error_code&, const auto& buffers) {
          for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) {
            if (b.size() == 0) continue;
            if (count == out.size()) {
              fits = false;
              break;
            }
            out[count++] = b;
            body += b.size();
          }
        });
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      if (!ec && !fits) ec = asio::error::no_buffer_space;  // never: a piece has at most five parts
      if (ec) {
        writeError_ = ec;
        co_return ec;
      }
      if (count == 0) {
        res_->body().data = nullptr;
        res_->body().size = 0;
        co_return error_code{};
      }
      bound(settings_.write_timeout);
      auto [wec, n] = co_await asio::async_write(*stream_, std::span(out.data(), count), use_tuple);
      unbound();
      held_.clear();
      if (wec) {
        writeError_ = wec;
        co_return wec;
      }
      if (body == 0) co_return error_code{};
      sr_->consume(body);
    }
  }

  // Completes the response after the handler; false when the connection
  // must not be reused.
  awaitable<bool> finish() {
    if (writeError_) co_return false;
    if (aborted_) {
      // What was answered so far still goes out (a head held back for
      // sniffing included); then only closing tells the visitor it is cut.
      if (rs_.wroteHeader && !rs_.headSent) {
        const error_code hec = co_await commitHead(false);
        if (!hec) co_await writePending();
      }
      co_return false;
    }
    if (!rs_.wroteHeader) co_await writeHeader(200);
    if (!rs_.headSent) {
      const error_code hec = co_await commitHead(true);
      if (hec) co_return false;
      const error_code pec = co_await writePending();
      if (pec) co_return false;
    }
    if (aborted_ || writeError_) co_return false;
    if (chunked_) {
      res_->body().data = nullptr;
      res_->body().size = 0;
      res_->body().more = false;
      const error_code ec = co_await writeSerialized();
      if (ec) co_return false;
    } else if (rs_.declared && !isHead_ && bodyAllowedForStatus(rs_.status) && rs_.written < *rs_.declared) {
      co_return false;  // cut short: only closing tells the visitor
    }
    co_return !closeAfter_;
  }

  // Skips what the handler left of the request body, within the limit.
  awaitable<bool> drainBody() {
    if (bodyError_) co_return false;
    std::uint64_t skipped = 0;
    char scratch[16 * 1024];
    while (!parser_->is_done()) {
      auto [ec, n] = co_await readBody(asio::buffer(scratch));
      if (ec == asio::error::eof) break;
      if (ec) co_return false;
      skipped += n;
      if (skipped > settings_.drain_limit) co_return false;
    }
    co_return true;
  }

  awaitable<void> redirect(const std::string& location) {
    rs_.header.set("Location", location);
    if (req_.method == "GET" || req_.method == "HEAD") {
      rs_.header.set("Content-Type", "text/html; charset=utf-8");
    }
    co_await writeHeader(301);
    if (req_.method == "GET") {
      std::string body = "<a href=\"" + support::html_escape(location) + "\">Moved Permanently</a>.\n\n";
      co_await write(asio::buffer(body));
    }
  }

  awaitable<void> replyError(bhttp::status status) {
    bhttp::response<bhttp::string_body> res{status, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status));
    res.prepare_payload();
    armTimer(std::chrono::seconds(10));
    co_await bhttp::async_write(*stream_, res, use_tuple);
    timer_.cancel();
  }

  std::shared_ptr<Stream> stream_;
  asio::steady_timer timer_;
  ConnectionInfo info_;
  Handler handler_;
  ServerSettings settings_;
  std::shared_ptr<ConnectionStopper> stopper_;
  asio::cancellation_signal cancel_;
  bool bounded_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;

  Request req_;
  ResponseState rs_;
  bool chunked_ = false;
  bool aborted_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool sent100_ = false;
  error_code bodyError_;
  error_code writeError_;
  std::optional<bhttp::response<bhttp::buffer_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
  std::string held_;  // the serialized head, until the first write after it
};

}  // namespace detail

// Serves HTTP/1.1 on the stream until the visitor or a bound ends the
// connection, or a handler takes it over. Returns at once; everything runs
// on the stream's executor (give it a strand when the io_context has several
// threads), which is also the executor a stopper in `hooks` is made with.
template <typename Stream>
void serveHttp1(Stream stream, ConnectionInfo info, Handler handler, ServerSettings settings = {},
                ServeHooks hooks = {}) {
  auto ex = stream.get_executor();
  auto conn = std::make_shared<detail::Http1Connection<Stream>>(std::move(stream), std::move(info),
                                                                std::move(handler), settings,
                                                                std::move(hooks.stopper));
  auto slot = conn->cancellationSlot();
  boost::asio::co_spawn(ex, conn->run(), boost::asio::bind_cancellation_slot(slot, [conn, done = std::move(hooks.done)](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        support::log_line(std::string("http: connection ended by an internal error: ") + err.what());
      } catch (...) {
        support::log_line("http: connection ended by an internal error");
      }
    }
    if (done) done();
  }));
}

}  // namespace ferrovel::http
