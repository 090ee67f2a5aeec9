#include "ferrovel/http/http2_session.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "ferrovel/http/response_state.hpp"
#include "support/log.hpp"

namespace ferrovel::http {

namespace asio = boost::asio;

namespace {
// Errors come back as values, so a cancelled timer wait, which is the normal way to be woken, does
// not throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A wake-up for one waiting coroutine: notify() before or during the wait
// both count.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex) {}
  // The timer never expires by itself; cancelling it is the wake-up. A cancelled handler also
  // returns from here without a notify(), so callers must test their condition again in a loop.
  awaitable<void> wait() {
    if (!set_) {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_.async_wait(use_tuple);
    }
    set_ = false;
  }
  void notify() {
    set_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// A stream's bytes in one direction: appended at the back, taken from the
// front, in one buffer (a std::deque of bytes cost two allocations per
// stream before the first byte and a block per 512 bytes). Emptied, the
// buffer is reused, or given back when a bulk transfer made it large; the
// taken front is dropped once it is more than half of the buffer.
class ByteQueue {
 public:
  bool empty() const { return pos_ == buf_.size(); }
  std::size_t size() const { return buf_.size() - pos_; }
  void append(const void* data, std::size_t n) {
    if (n == 0) return;
    buf_.append(static_cast<const char*>(data), n);
  }
  std::size_t take(void* out, std::size_t n) {
    n = std::min(n, size());
    if (n == 0) return 0;
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    if (empty()) {
      reset();
    } else if (pos_ > 4096 && pos_ > buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return n;
  }
  void clear() { reset(); }

 private:
  void reset() {
    pos_ = 0;
    if (buf_.capacity() > 64 * 1024) {
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
  }
  std::string buf_;
  std::size_t pos_ = 0;
};

// HTTP/2 forbids these connection-level fields. The comparison is exact, so the name must already
// be in lower case.
bool isH2ConnectionHeader(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

Http2Settings Http2Settings::fromEnvironment() {
  Http2Settings s;
  const char* v = std::getenv("FERROVEL_HTTP2_EXTENDED_CONNECT");
  s.extended_connect = v != nullptr && std::string_view(v) == "1";
  return s;
}

// One request/response exchange on a stream.
//
// The session owns its open streams (streams_) and a stream only points back
// at it: whatever runs a stream's handler holds the session as well (see
// startRequest). A stream holding its session would make a cycle that only
// terminate() breaks; when the io_context is torn down with the connection
// still open, terminate() never runs and the session, its streams, their
// timers and the strand they are bound to would outlive the io_context.
class Http2Stream final : public RequestBody, public ResponseWriter, public std::enable_shared_from_this<Http2Stream> {
 public:
  Http2Stream(Http2Session& session, std::int32_t id)
      : session_(&session), id_(id), inSignal_(session.ex_), outSignal_(session.ex_) {}

  std::int32_t id() const { return id_; }

  Request req;
  // Cancels the handler's coroutine (a stop of the whole connection).
  asio::cancellation_signal handlerCancel;
  bool endStreamSeen = false;    // END_STREAM from the visitor
  bool closed = false;           // nghttp2 closed the stream
  bool handlerDone = false;

  // --- from the session ---
  void onData(const std::uint8_t* data, std::size_t len) {
    if (handlerDone || closed) {
      consume(len);
      return;
    }
    in_.append(data, len);
    inSignal_.notify();
  }
  void onEndStream() {
    endStreamSeen = true;
    inSignal_.notify();
  }
  void onClosed() {
    closed = true;
    inSignal_.notify();
    outSignal_.notify();
  }

  // nghttp2 asks for response body bytes.
  ssize_t readOut(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (resetAfterData_ && out_.empty()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = out_.take(buf, length);
    if (out_.size() < session_->settings_.stream_output_high) outSignal_.notify();
    if (n == 0 && !outEof_) {
      deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (out_.empty() && outEof_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // --- RequestBody ---
  awaitable<ReadResult> readBody(asio::mutable_buffer buf) override {
    auto self = shared_from_this();
    for (;;) {
      if (!in_.empty()) {
        const std::size_t n = in_.take(buf.data(), buf.size());
        consume(n);
        co_return ReadResult{{}, n};
      }
      if (endStreamSeen) co_return ReadResult{asio::error::eof, 0};
      if (cancelled_) co_return ReadResult{asio::error::operation_aborted, 0};
      if (closed || session_->terminated_ || aborted_) co_return ReadResult{asio::error::connection_reset, 0};
      co_await inSignal_.wait();
    }
  }

  // --- ResponseWriter ---
  Header& header() override { return rs_.header; }
  bool headSent() const override { return rs_.headSent; }

  // No frame is submitted here. The head waits for enough body, a flush, an abort or the end of
  // the handler, because its fields may depend on the first body bytes.
  awaitable<error_code> writeHeader(int status) override {
    rs_.writeHeader(status);
    co_return error_code{};
  }

  awaitable<error_code> write(asio::const_buffer data) override {
    auto self = shared_from_this();
    if (!rs_.wroteHeader) co_await writeHeader(200);
    if (auto ec = gone()) co_return ec;
    if (isHead() || !bodyAllowedForStatus(rs_.status)) co_return error_code{};
    const auto* p = static_cast<const char*>(data.data());
    rs_.written += data.size();
    if (!rs_.headSent) {
      rs_.pending.append(p, data.size());
      if (rs_.pending.size() < session_->settings_.sniff_buffer) co_return error_code{};
      commitHead(false);
      out_.append(rs_.pending.data(), rs_.pending.size());
      rs_.pending.clear();
    } else {
      out_.append(p, data.size());
    }
    resume();
    // Wait while the visitor's window holds us back.
    while (out_.size() >= session_->settings_.stream_output_high) {
      if (auto ec = gone()) co_return ec;
      co_await outSignal_.wait();
    }
    co_return gone();
  }

  awaitable<error_code> flush() override {
    if (!rs_.wroteHeader) co_await writeHeader(200);
    if (auto ec = gone()) co_return ec;
    if (!rs_.headSent) {
      commitHead(false);
      out_.append(rs_.pending.data(), rs_.pending.size());
      rs_.pending.clear();
      resume();
    }
    session_->outputReady();
    co_return error_code{};
  }

  // The flag is not cleared again. Despite the name it also fails later writes and flushes,
  // through gone().
  void cancelRead() override {
    cancelled_ = true;
    inSignal_.notify();
    outSignal_.notify();
  }

  void abort() override {
    if (aborted_) return;
    if (!closed && !session_->terminated_ && rs_.wroteHeader && !rs_.headSent) {
      commitHead(false);
      out_.append(rs_.pending.data(), rs_.pending.size());
      rs_.pending.clear();
    }
    aborted_ = true;
    inSignal_.notify();
    outSignal_.notify();
    if (!closed && !session_->terminated_ && rs_.headSent && hasBody_) {
      // What was answered so far still goes out; the data source then
      // fails, which resets the stream (INTERNAL_ERROR).
      resetAfterData_ = true;
      deferred_ = true;
      resume();
      return;
    }
    if (!closed && !session_->terminated_) {
      nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
      session_->outputReady();
    }
    inSignal_.notify();
    outSignal_.notify();
  }

  // After the handler: the response is completed (or the stream reset).
  void finish() {
    handlerDone = true;
    // What the visitor still sends is not read: let it flow.
    if (!in_.empty()) {
      consume(in_.size());
      in_.clear();
    }
    if (aborted_ || closed || session_->terminated_) return;
    rs_.writeHeader(200);
    if (!rs_.headSent) {
      commitHead(true);
      out_.append(rs_.pending.data(), rs_.pending.size());
      rs_.pending.clear();
    } else if (rs_.declared && *rs_.declared != rs_.written && !isHead() && bodyAllowedForStatus(rs_.status)) {
      // Fewer bytes than the head promised: the visitor must not take the
      // response for complete.
      nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
      session_->outputReady();
      return;
    }
    outEof_ = true;
    resume();
    session_->outputReady();
  }

 private:
  bool isHead() const { return req.method == "HEAD"; }

  // A lost stream takes precedence over a cancelled one when both apply.
  error_code gone() const {
    if (aborted_ || closed || session_->terminated_) return asio::error::connection_reset;
    if (cancelled_) return asio::error::operation_aborted;
    return {};
  }

  // Automatic window updates are switched off in the session's constructor, so this call is what
  // lets the visitor send more. The resulting update is itself output, hence the wake-up.
  void consume(std::size_t n) {
    if (n == 0 || session_->terminated_) return;
    nghttp2_session_consume(session_->session_, id_, n);
    session_->outputReady();
  }

  // Only a parked stream with a submitted body can be resumed; in other cases this just wakes the
  // writer.
  void resume() {
    if (deferred_ && rs_.headSent && hasBody_) {
      deferred_ = false;
      nghttp2_session_resume_data(session_->session_, id_);
    }
    session_->outputReady();
  }

  // Builds and submits the response head. Submitting does not pull body bytes, which happens later
  // in takeOutput(), so callers may move the held-back bytes into out_ after this returns.
  void commitHead(bool final) {
    const auto plan = rs_.planHead(final, isHead());
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(rs_.status));
    for (const auto& [name, values] : rs_.header.entries()) {
      const std::string lower = lowerCase(name);
      // Names starting with a colon are reserved for protocol fields; the only one a response
      // carries is the :status added above.
      if (isH2ConnectionHeader(lower) || lower.starts_with(":")) continue;
      if (plan.dropContentLength && lower == "content-length") continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    if (!plan.date.empty()) fields.emplace_back("date", plan.date);
    if (!plan.contentType.empty()) fields.emplace_back("content-type", plan.contentType);
    if (plan.addLength) fields.emplace_back("content-length", std::to_string(*rs_.declared));
    // These entries point into the strings of fields, so fields must be complete before this list
    // is built. nghttp2 copies names and values on submit, so both may be locals.
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // Without a body no data source is passed, and the head frame itself ends the stream. A final
    // head with 10 bytes held back still gets one.
    hasBody_ = bodyAllowedForStatus(rs_.status) && !isHead() && !(final && rs_.pending.empty());
    nghttp2_data_provider prd;
    // A raw pointer is enough: the session holds the stream until nghttp2 reports it closed, and
    // after terminate() takeOutput() no longer calls nghttp2.
    prd.source.ptr = this;
    prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      return static_cast<Http2Stream*>(src->ptr)->readOut(buf, length, flags);
    };
    if (closed || session_->terminated_) return;
    nghttp2_submit_response(session_->session_, id_, nva.data(), nva.size(), hasBody_ ? &prd : nullptr);
    session_->outputReady();
  }

  Http2Session* session_;
  std::int32_t id_;
  Signal inSignal_;
  Signal outSignal_;
  ByteQueue in_;
  ByteQueue out_;
  ResponseState rs_;
  bool hasBody_ = false;
  bool outEof_ = false;
  // True while nghttp2 has parked the body and waits for resume().
  bool deferred_ = false;
  bool aborted_ = false;
  bool cancelled_ = false;
  bool resetAfterData_ = false;
};

// nghttp2's entry points into the session; the user pointer is the session itself, set in its
// constructor. Each returns 0, so an unknown stream is skipped and does not fail the connection.
struct Http2Callbacks {
  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers arrive as HEADERS too, but in another category; they must not replace the stream of
    // the running request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = of(user);
    auto st = std::make_shared<Http2Stream>(s, frame->hd.stream_id);
    st->req.protoMajor = 2;
    st->req.protoMinor = 0;
    st->req.remoteAddr = s.info_.remote_addr;
    st->req.tls = s.info_.tls;
    s.streams_[frame->hd.stream_id] = std::move(st);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = of(user);
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    Request& r = it->second->req;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") r.method = std::move(v);
    else if (n == ":path") r.target = std::move(v);
    else if (n == ":authority") r.host = std::move(v);
    else if (n == ":scheme") {
    } else if (n == ":protocol") r.header.add(":protocol", std::move(v));
    else if (n == "host") {
      // The :authority field wins; host only fills the gap, and is not kept among the ordinary
      // headers.
      if (r.host.empty()) r.host = std::move(v);
    } else if (n == "content-length") {
      std::uint64_t len = 0;
      // Decimal digits to number: "120" gives 1, 12, 120. This relies on nghttp2 having refused
      // values that are not numeric before the callback runs.
      for (char c : v) len = len * 10 + static_cast<std::uint64_t>(c - '0');
      r.contentLength = len;
      r.header.add(n, std::move(v));
    } else {
      r.header.add(n, std::move(v));
    }
    return 0;
  }

  static int frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (end) {
        // Set directly because no handler is waiting yet. The request is known to have no body, so
        // a missing length becomes 0 before the handler looks at it.
        it->second->endStreamSeen = true;
        if (!it->second->req.contentLength) it->second->req.contentLength = 0;
      }
      s.startRequest(frame->hd.stream_id);
    } else if (frame->hd.type == NGHTTP2_DATA && end) {
      it->second->onEndStream();
    } else if (frame->hd.type == NGHTTP2_HEADERS && end) {
      it->second->onEndStream();  // trailers end the body
    }
    return 0;
  }

  static int dataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) {
      // The stream is gone but its bytes still used up connection window, so they are given back
      // here.
      nghttp2_session_consume(s.session_, id, len);
      return 0;
    }
    it->second->onData(data, len);
    return 0;
  }

  static int streamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& s = of(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    // Marks and wakes the stream before the session lets go of it. A handler still running keeps
    // the object alive and finds its operations failing.
    it->second->onClosed();
    s.streams_.erase(it);
    return 0;
  }
};

std::shared_ptr<Http2Session> Http2Session::create(asio::any_io_executor ex, ConnectionInfo info, Handler handler,
                                                   Http2Settings settings) {
  // The constructor is private, which rules out make_shared. The session must be owned by a
  // shared_ptr, since startRequest() calls shared_from_this().
  std::shared_ptr<Http2Session> s(new Http2Session(std::move(ex), std::move(info), std::move(handler), settings));
  return s;
}

Http2Session::Http2Session(asio::any_io_executor ex, ConnectionInfo info, Handler handler, Http2Settings settings)
    : ex_(std::move(ex)), info_(std::move(info)), handler_(std::move(handler)), settings_(settings) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Callbacks::streamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // nghttp2 would otherwise reopen windows as soon as data arrives, and a slow handler would no
  // longer slow its visitor down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  std::vector<nghttp2_settings_entry> iv{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
  };
  if (settings_.extended_connect) iv.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  // Only queued here; the settings leave with the first takeOutput().
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  // Stream 0 means the whole connection, whose window the settings above do not change. With the
  // defaults, 4 MiB covers 16 streams with full 256 KiB windows.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(settings_.connection_window));
}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (onGone) onGone();
}

void Http2Session::outputReady() {
  // May be called from inside an nghttp2 callback, so the hook must only schedule work and not
  // call feed() or takeOutput(). The pump clears it when its writer ends.
  if (onOutputReady) onOutputReady();
}

void Http2Session::startRequest(std::int32_t id) {
  auto st = streams_.at(id);
  auto self = shared_from_this();
  // A weak entry that outlasts the one in streams_, so stop() can still find a handler whose
  // stream has closed.
  handlers_[id] = st;
  asio::co_spawn(
      ex_,
      [self, st]() -> awaitable<void> {
        // A stop cancels the pending operation; no exception is thrown.
        co_await asio::this_coro::throw_if_cancelled(false);
        // A path that needs cleaning is answered with a redirect and the handler is not called.
        // GET gets a small page, HEAD only its content type, other methods the bare 301.
        if (auto location = cleanPathRedirect(st->req)) {
          st->header().set("Location", *location);
          if (st->req.method == "GET" || st->req.method == "HEAD") {
            st->header().set("Content-Type", "text/html; charset=utf-8");
          }
          co_await st->writeHeader(301);
          if (st->req.method == "GET") {
            const std::string body = "<a href=\"" + *location + "\">Moved Permanently</a>.\n\n";
            co_await st->write(asio::buffer(body));
          }
        } else {
          // The stream is passed twice: once as the request body, once as the response writer.
          co_await self->handler_(st->req, *st, *st);
        }
      },
      asio::bind_cancellation_slot(st->handlerCancel.slot(), [self, st](std::exception_ptr e) {
        // Runs when the handler ends, normally or by exception. The entry goes first, so a later
        // stop() does not try to cancel a finished handler.
        self->handlers_.erase(st->id());
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& err) {
            support::log_line(std::string("http2: stream ended by an internal error: ") + err.what());
          } catch (...) {
          }
          // Must come before finish(), which then only releases unread input and leaves the
          // response incomplete.
          st->abort();
        }
        st->finish();
      }));
}

std::expected<void, std::string> Http2Session::feed(std::span<const std::uint8_t> data) {
  if (terminated_) return std::unexpected(std::string("connection closed"));
  const auto rv = nghttp2_session_mem_recv(session_, data.data(), data.size());
  if (rv < 0) return std::unexpected(std::string(nghttp2_strerror(static_cast<int>(rv))));
  // Even plain input can call for an answer, such as a settings acknowledgement, so the writer is
  // woken after each successful feed.
  outputReady();
  return {};
}

std::expected<void, std::string> Http2Session::takeOutput(std::string& out) {
  if (terminated_) return {};
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return std::unexpected(std::string(nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) return {};
    // The pointer is valid only until the next nghttp2 send call, so the bytes are copied at once.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    // Limits one batch to about 256 KiB; the last chunk may overshoot. More may remain, so the
    // caller has to ask again until nothing is appended.
    if (out.size() >= 256 * 1024) return {};
  }
}

bool Http2Session::wantsRead() const { return !terminated_ && nghttp2_session_want_read(session_) != 0; }

bool Http2Session::wantsWrite() const { return !terminated_ && nghttp2_session_want_write(session_) != 0; }

void Http2Session::stop() {
  // Handlers outlive their streams when the visitor has gone: every
  // running one is cancelled, not only those of open streams.
  std::vector<std::shared_ptr<Http2Stream>> running;
  // Collected first because a finishing handler erases its entry, which would upset a loop over
  // the map itself.
  for (auto& [id, weak] : handlers_) {
    if (auto st = weak.lock()) running.push_back(std::move(st));
  }
  for (auto& st : running) st->handlerCancel.emit(asio::cancellation_type::terminal);
  terminate();
}

void Http2Session::terminate() {
  if (terminated_) return;
  // Set before the streams are woken, so that their handlers see it and make no further nghttp2
  // calls. The nghttp2 session itself is freed only in the destructor.
  terminated_ = true;
  // Emptied before the loop, so the session no longer lists any stream while they are being
  // closed. Those without a running handler are destroyed when this returns.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) st->onClosed();
}

}  // namespace ferrovel::http
