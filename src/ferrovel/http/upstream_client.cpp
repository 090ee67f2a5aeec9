#include "ferrovel/http/upstream_client.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "ferrovel/http/host_port.hpp"
#include "ferrovel/http/stream_util.hpp"
#include "support/text.hpp"

namespace ferrovel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Conn {
  // Beast reads as much as the buffer has room for, and at least 512
  // bytes: without room made here, a small answer took four reads and a
  // large body went in pieces of 512 bytes to 1 KiB.
  static constexpr std::size_t kReadRoom = 16 * 1024;
  explicit Conn(tcp::socket s) : sock(std::move(s)) { buf.reserve(kReadRoom); }
  tcp::socket sock;
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idleSince{};
};

// "Get", "Post": how the error names the method.
std::string methodOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    char& c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return op;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The text of a socket error as the system states it, lower case first.
std::string sysText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] + 32);
  return m;
}

bool alive(tcp::socket& s) {
  error_code ec;
  // Set once per socket (each setting is a system call).
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (ec) return false;
  char c;
  s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  // Nothing to read and no end: still open. Bytes waiting (a stray answer)
  // or the end: unusable.
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The execution context (io_context) a connection's socket belongs to.
asio::execution_context* contextOf(Conn& c) {
  return &asio::query(c.sock.get_executor(), asio::execution::context);
}

}  // namespace

// Idle connections belong to the io_context their sockets are bound to, not
// to whoever holds the client: a pool registers with a service of each
// context it keeps connections of, and the service's shutdown (the first
// step of destroying the io_context) closes and drops them. Without it a
// client that outlives its io_context (the HTTPS server's settings, a
// driver's main) destroyed idle sockets after their reactor was gone.
class IdleConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IdleConnections(asio::execution_context& ctx) : service(ctx) {}

  void watch(std::weak_ptr<UpstreamClient::Pool> pool) {
    std::lock_guard lock(mu_);
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<UpstreamClient::Pool>> pools_;
};

struct UpstreamClient::Pool : std::enable_shared_from_this<UpstreamClient::Pool> {
  mutable std::mutex mu;
  // By the io_context a connection's socket belongs to and its address: an
  // exchange takes a connection of its own thread's io_context.
  std::map<std::pair<asio::execution_context*, std::string>, std::deque<std::unique_ptr<Conn>>> idle;
  std::set<asio::execution_context*> watched;  // contexts whose IdleConnections know this pool
  UpstreamSettings settings;

  // Drops the idle connections of a context that is shutting down.
  void dropContext(asio::execution_context* ctx) {
    std::vector<std::unique_ptr<Conn>> dropped;
    {
      std::lock_guard lock(mu);
      watched.erase(ctx);
      for (auto& [key, q] : idle) {
        for (auto& c : q) {
          if (contextOf(*c) == ctx) dropped.push_back(std::move(c));
        }
        std::erase(q, nullptr);
      }
    }
    for (auto& c : dropped) {
      error_code ec;
      c->sock.close(ec);
    }
  }

  std::unique_ptr<Conn> take(asio::execution_context* ctx, const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find({ctx, key});
    if (it == idle.end()) return nullptr;
    auto& q = it->second;
    const auto now = std::chrono::steady_clock::now();
    while (!q.empty()) {
      auto c = std::move(q.back());
      q.pop_back();
      if (now - c->idleSince <= settings.idle_timeout && alive(c->sock)) {
        c->buf.reserve(Conn::kReadRoom);
        return c;
      }
      error_code ec;
      c->sock.close(ec);
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Conn> c) {
    // Bytes read past the answer (an upstream that sent a body with its
    // answer to HEAD, or anything unasked-for) would be taken for the next
    // answer: such a connection is not kept.
    if (c->buf.size() != 0) {
      error_code ec;
      c->sock.close(ec);
      return;
    }
    c->idleSince = std::chrono::steady_clock::now();
    // An idle connection holds no read buffer (given back when it is taken).
    c->buf.shrink_to_fit();
    // Registered outside the pool's lock: the service's shutdown takes its
    // own lock, then the pool's.
    asio::execution_context* ctx = contextOf(*c);
    bool known = false;
    {
      std::lock_guard lock(mu);
      known = watched.contains(ctx);
    }
    if (!known) {
      asio::use_service<IdleConnections>(*ctx).watch(weak_from_this());
      std::lock_guard lock(mu);
      watched.insert(ctx);
    }
    std::lock_guard lock(mu);
    auto& q = idle[{ctx, key}];
    if (q.size() >= settings.max_idle_per_host) {
      error_code ec;
      q.front()->sock.close(ec);
      q.pop_front();
    }
    q.push_back(std::move(c));
  }
};

void IdleConnections::shutdown() {
  std::vector<std::weak_ptr<UpstreamClient::Pool>> pools;
  {
    std::lock_guard lock(mu_);
    pools.swap(pools_);
  }
  for (auto& weak : pools) {
    if (auto pool = weak.lock()) pool->dropContext(&context());
  }
}

namespace {

class Exchange final : public UpstreamExchange {
 public:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex), writerDone(ex) {}
    std::unique_ptr<Conn> conn;
    asio::steady_timer timer;
    asio::steady_timer writerDone;  // cancelled when the body writer ends
    bool timedOut = false;
    bool writerRunning = false;
    bool writerOk = false;
    bool closed = false;
    void close() {
      if (closed || !conn) return;
      closed = true;
      error_code ec;
      conn->sock.close(ec);
    }
  };

  Exchange(std::shared_ptr<State> st, std::shared_ptr<UpstreamClient::Pool> pool, std::string key)
      : st_(std::move(st)), pool_(std::move(pool)), key_(std::move(key)) {}

  ~Exchange() override {
    // finish() not awaited: nothing is kept.
    st_->timer.cancel();
    st_->close();
  }

  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;

  awaitable<ReadResult> readBody(asio::mutable_buffer buf) override {
    if (switched_ || !parser) co_return ReadResult{asio::error::eof, 0};
    if (bodyError_) co_return ReadResult{bodyError_, 0};
    for (;;) {
      if (parser->is_done()) {
        bodyDone_ = true;
        co_return ReadResult{asio::error::eof, 0};
      }
      parser->get().body().data = buf.data();
      parser->get().body().size = buf.size();
      auto [ec, n] = co_await bhttp::async_read_some(st_->conn->sock, st_->conn->buf, *parser, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = buf.size() - parser->get().body().size;
      parser->get().body().data = nullptr;
      if (ec) {
        bodyError_ = st_->timedOut ? asio::error::timed_out : ec;
        if (got > 0) co_return ReadResult{{}, got};
        co_return ReadResult{bodyError_, 0};
      }
      if (got > 0) co_return ReadResult{{}, got};
    }
  }

  std::unique_ptr<ByteStream> takeStream() override {
    if (status != 101 || switched_ || !st_->conn) return nullptr;
    switched_ = true;
    st_->timer.cancel();
    auto& c = *st_->conn;
    std::string early(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    c.buf.consume(c.buf.size());
    auto sock = std::make_shared<tcp::socket>(std::move(c.sock));
    st_->closed = true;  // the stream owns the socket now
    return std::unique_ptr<ByteStream>(new StreamByteStream<tcp::socket>(std::move(sock), std::move(early)));
  }

  awaitable<void> finish() override {
    st_->timer.cancel();
    if (switched_) co_return;
    const bool complete = parser && (parser->is_done() || bodyDone_) && !bodyError_;
    const bool reusable = complete && parser->keep_alive() && !st_->timedOut && !st_->closed;
    if (st_->writerRunning) {
      // The upstream answered before taking the whole body: the connection
      // cannot be reused; closing it ends the writer.
      st_->close();
      co_await st_->writerDone.async_wait(use_tuple);
    }
    if (reusable && st_->writerOk && !st_->closed && st_->conn) {
      pool_->put(key_, std::move(st_->conn));
      st_->closed = true;
    } else {
      st_->close();
    }
  }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<UpstreamClient::Pool> pool_;
  std::string key_;
  bool switched_ = false;
  bool bodyDone_ = false;
  error_code bodyError_;
};

// Writes the request head and body. Ends the exchange's writer state.
awaitable<void> writeRequest(std::shared_ptr<Exchange::State> st,
                             std::shared_ptr<bhttp::request<bhttp::buffer_body>> req, RequestBody* body,
                             std::optional<std::uint64_t> length) {
  bhttp::request_serializer<bhttp::buffer_body> sr(*req);
  bool ok = true;
  if (body == nullptr || (length && *length == 0)) {
    req->body().data = nullptr;
    req->body().more = false;
    auto [ec, n] = co_await bhttp::async_write(st->conn->sock, sr, use_tuple);
    ok = !ec;
  } else {
    std::vector<char> chunk(64 * 1024);
    sr.split(true);
    auto [hec, hn] = co_await bhttp::async_write_header(st->conn->sock, sr, use_tuple);
    ok = !hec;
    std::uint64_t sent = 0;
    while (ok) {
      auto [rec, n] = co_await body->readBody(asio::buffer(chunk));
      if (rec == asio::error::eof) {
        if (length && sent != *length) ok = false;  // the visitor's body ended early
        break;
      }
      if (rec || st->closed) {
        ok = false;
        break;
      }
      sent += n;
      req->body().data = chunk.data();
      req->body().size = n;
      req->body().more = true;
      auto [wec, wn] = co_await bhttp::async_write(st->conn->sock, sr, use_tuple);
      if (wec && wec != bhttp::error::need_buffer) ok = false;
    }
    if (ok) {
      req->body().data = nullptr;
      req->body().size = 0;
      req->body().more = false;
      auto [fec, fn] = co_await bhttp::async_write(st->conn->sock, sr, use_tuple);
      if (fec && fec != bhttp::error::need_buffer) ok = false;
    }
  }
  st->writerOk = ok;
  st->writerRunning = false;
  if (!ok) st->close();
  st->writerDone.cancel();
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

UpstreamClient::UpstreamClient(UpstreamSettings settings) : settings_(settings), pool_(std::make_shared<Pool>()) {
  pool_->settings = settings;
}

UpstreamClient::~UpstreamClient() = default;

std::size_t UpstreamClient::idleCount(const std::string& address) const {
  std::lock_guard lock(pool_->mu);
  std::size_t n = 0;
  for (const auto& [key, q] : pool_->idle) {
    if (key.second == address) n += q.size();
  }
  return n;
}

awaitable<std::expected<std::unique_ptr<UpstreamExchange>, std::string>> UpstreamClient::send(UpstreamRequest request) {
  const std::string url = "http://" + request.address + request.target;
  auto fail = [&](std::string cause) {
    return std::unexpected(methodOp(request.method) + " " + quoted(url) + ": " + std::move(cause));
  };
  if (!validMethod(request.method)) co_return fail("net/http: invalid method " + quoted(request.method));

  auto ex = co_await asio::this_coro::executor;
  // A terminal cancellation of the awaiting coroutine ends the exchange
  // (the pending operation fails); it is also checked after every step, so
  // that one which had just completed is not followed by another.
  constexpr std::string_view kCanceled = "context canceled";

  // The head, built once (it may be sent twice).
  auto req = std::make_shared<bhttp::request<bhttp::buffer_body>>();
  req->method_string(request.method);
  req->target(request.target);
  req->version(11);
  req->set(bhttp::field::host, request.host);
  for (const auto& [name, values] : request.header.entries()) {
    if (support::iequals_ascii(name, "Host") || support::iequals_ascii(name, "Content-Length") || support::iequals_ascii(name, "Transfer-Encoding") ||
        support::iequals_ascii(name, "Trailer") || name.starts_with(":")) {
      continue;
    }
    for (const auto& v : values) req->insert(name, v);
  }
  const bool hasBody = request.body != nullptr && (!request.contentLength || *request.contentLength > 0);
  if (hasBody && request.contentLength) {
    req->content_length(*request.contentLength);
  } else if (hasBody) {
    req->chunked(true);
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    req->content_length(0);
  }

  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    auto st = std::make_shared<Exchange::State>(ex);
    st->timer.expires_at(started + settings_.exchange_limit);
    st->timer.async_wait([weak = std::weak_ptr<Exchange::State>(st)](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        s->timedOut = true;
        s->close();
      }
    });
    auto timeoutText = [] {
      return std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    };

    bool reused = false;
    if (attempt == 0) {
      if (auto c = pool_->take(&asio::query(ex, asio::execution::context), request.address)) {
        st->conn = std::move(c);
        reused = true;
      }
    }
    if (!st->conn) {
      auto hp = splitHostPort(request.address);
      if (!hp) co_return fail("dial tcp " + request.address + ": " + hp.error());
      tcp::resolver resolver(ex);
      auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, use_tuple);
      const bool stopped = co_await cancelledHere();
      if (stopped) co_return fail(std::string(kCanceled));
      if (st->timedOut) co_return fail(timeoutText());
      if (rec) co_return fail("dial tcp: lookup " + hp->host + ": " + sysText(rec));
      // The bound closes the socket the connect runs on.
      st->conn = std::make_unique<Conn>(tcp::socket(ex));
      auto [cec, ep] = co_await asio::async_connect(st->conn->sock, endpoints, use_tuple);
      const bool stoppedDialing = co_await cancelledHere();
      if (stoppedDialing) co_return fail(std::string(kCanceled));
      if (st->timedOut) co_return fail(timeoutText());
      if (cec) co_return fail("dial tcp " + request.address + ": connect: " + sysText(cec));
      error_code ignored;
      st->conn->sock.set_option(tcp::no_delay(true), ignored);
    }

    st->writerRunning = true;
    st->writerOk = false;
    st->writerDone.expires_at(std::chrono::steady_clock::time_point::max());
    asio::co_spawn(ex, writeRequest(st, req, hasBody ? request.body : nullptr, request.contentLength),
                   [st](std::exception_ptr e) {
                     if (e) {
                       st->writerRunning = false;
                       st->close();
                       st->writerDone.cancel();
                     }
                   });

    auto exchange = std::make_unique<Exchange>(st, pool_, request.address);
    error_code ec;
    bool gotBytes = false;
    for (;;) {
      auto& p = exchange->parser.emplace();
      p.header_limit(settings_.header_limit);
      p.body_limit(boost::none);
      if (request.method == "HEAD") p.skip(true);
      const auto before = st->conn->buf.size();
      auto [rec, n] = co_await bhttp::async_read_header(st->conn->sock, st->conn->buf, p, use_tuple);
      if (n > 0 || st->conn->buf.size() != before) gotBytes = true;
      ec = rec;
      if (ec) break;
      const int status = static_cast<int>(p.get().result_int());
      if (status >= 100 && status < 200 && status != 101) continue;  // interim answer
      break;
    }
    if (ec) {
      const bool timedOut = st->timedOut;
      // Let the writer go before the state is dropped.
      co_await exchange->finish();
      const bool stopped = co_await cancelledHere();
      if (stopped) co_return fail(std::string(kCanceled));
      if (timedOut) co_return fail(timeoutText());
      if (reused && !gotBytes && !hasBody) continue;  // a stale idle connection: once more on a new one
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) co_return fail("EOF");
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        co_return fail("net/http: malformed HTTP response: " + ec.message());
      }
      co_return fail("read tcp " + request.address + ": " + sysText(ec));
    }
    const auto& h = exchange->parser->get();
    exchange->status = static_cast<int>(h.result_int());
    exchange->reason = std::string(h.reason());
    exchange->version = h.version() >= 11 ? 11 : 10;
    for (const auto& f : h) {
      const auto name = f.name_string();
      if (support::iequals_ascii({name.data(), name.size()}, "Transfer-Encoding")) continue;
      exchange->header.add({name.data(), name.size()}, std::string(f.value()));
    }
    co_return std::unique_ptr<UpstreamExchange>(std::move(exchange));
  }
}

}  // namespace ferrovel::http
