#include "ferrovel/http/static/file_server.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "ferrovel/http/static/dotfile_fs.hpp"
#include "ferrovel/http/static/static_http.hpp"
#include "support/path.hpp"
#include "support/text.hpp"

namespace ferrovel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace sh = statichttp;

namespace {

class Connection;

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

std::string randomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  constexpr std::string_view kHex = support::kHexLower;
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 30; ++i) {
    auto v = static_cast<unsigned>(rng() & 0xFF);
    b += kHex[v >> 4];
    b += kHex[v & 15];
  }
  return b;
}

// One answer: the status, its headers, and a body made of literal text and
// ranges of an opened file (parts), or a literal text alone.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;                    // the whole body when there is no file
  std::unique_ptr<File> file;
  std::vector<sh::Part> parts;         // the body when there is a file
  std::uint64_t length = 0;            // Content-Length

  void set(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
  void erase(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  }
};

Response textResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.text = std::move(body) + "\n";
  r.length = r.text.size();
  return r;
}

Response fsErrorResponse(const std::error_code& ec) {
  if (ec == FsError::not_exist) return textResponse(404, "404 page not found");
  if (ec == FsError::permission) return textResponse(403, "403 Forbidden");
  return textResponse(500, "500 Internal Server Error");
}

Response redirect(std::string location, const std::string& query) {
  Response r;
  r.status = 301;
  if (!query.empty()) location += "?" + query;
  r.set("Location", std::move(location));
  return r;
}

}  // namespace

struct FileServer::State : std::enable_shared_from_this<FileServer::State> {
  State(asio::any_io_executor executor, dotFileHidingFileSystem files, FileServerSettings s)
      : ex(std::move(executor)),
        strand(asio::make_strand(ex)),
        acceptor(strand),
        retry(strand),
        fs(std::move(files)),
        settings(s) {}

  void do_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  void stop();
  void connection_ended(std::uint64_t id);

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  const dotFileHidingFileSystem fs;
  const FileServerSettings settings;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

namespace {

// One connection: reads requests one at a time and answers each; all its
// handlers run on its strand (the executor of its stream).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<FileServer::State> state, std::uint64_t id)
      : stream_(std::move(socket)), state_(std::move(state)), id_(id) {}
  ~Connection() { state_->connection_ended(id_); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
  }

  // Closes the connection; its pending operations end with errors.
  void abort() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void do_read() {
    if (closed_) return;
    head_only_ = false;
    method_.clear();
    parser_.emplace();
    parser_->header_limit(state_->settings.header_limit);
    parser_->body_limit(state_->settings.body_limit);
    stream_.expires_after(state_->settings.idle_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read_header(ec); });
  }

  void on_read_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    if (parser_->is_done()) return respond(handle());
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      // The client waits for our word before sending the body; the answer
      // needs no body, so answer at once and end the connection.
      keep_alive_ = false;
      return respond(handle());
    }
    do_discard();
  }

  // Reads the request body into a scratch buffer and drops it.
  void do_discard() {
    auto& body = parser_->get().body();
    body.data = discard_.data();
    body.size = discard_.size();
    stream_.expires_after(state_->settings.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_discard(ec); });
  }

  void on_discard(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return on_read_error(ec);
    if (!parser_->is_done()) return do_discard();
    respond(handle());
  }

  void on_read_error(beast::error_code ec) {
    keep_alive_ = false;
    if (ec == bhttp::error::header_limit) return respond(textResponse(431, "431 Request Header Fields Too Large"));
    if (ec == bhttp::error::body_limit) return respond(textResponse(413, "413 Request Entity Too Large"));
    // A malformed request gets a 400; a connection that ended or timed out
    // just ends.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return respond(textResponse(400, "400 Bad Request"));
    close();
  }

  // ------------------------------------------------------------ requests

  Response handle() {
    const auto& req = parser_->get();
    method_ = std::string(req.method_string());
    head_only_ = req.method() == bhttp::verb::head;

    auto target = sh::parseTarget(req.target());
    if (!target) {
      if (target.error() == sh::TargetError::bad_request) {
        keep_alive_ = false;
        return textResponse(400, "400 Bad Request");
      }
      return textResponse(404, "404 page not found");
    }
    const std::string& upath = target->path;
    const std::string name = support::clean_path(upath);
    const auto& files = state_->fs;

    if (upath.ends_with("/index.html")) return redirect("./", target->query);

    auto f = files.Open(name);
    if (!f) return fsErrorResponse(f.error());
    auto d = (*f)->Stat();
    if (!d) return fsErrorResponse(d.error());

    // Canonical paths: a directory ends in "/", a file does not.
    if (d->is_dir && upath.back() != '/')
      return redirect(sh::escapePath(sh::baseName(upath)) + "/", target->query);
    if (!d->is_dir && upath.back() == '/')
      return redirect("../" + sh::escapePath(sh::baseName(upath)), target->query);

    std::unique_ptr<File> file = std::move(*f);
    FileInfo info = std::move(*d);
    if (info.is_dir) {
      std::string index = name == "/" ? "/index.html" : name + "/index.html";
      if (auto ff = files.Open(index)) {
        if (auto dd = (*ff)->Stat()) {
          file = std::move(*ff);
          info = std::move(*dd);
        }
      }
    }

    if (info.is_dir) return listing(*file, info, req);
    return content(std::move(file), info, req);
  }

  Response listing(File& dir, const FileInfo& info, const bhttp::request<bhttp::buffer_body>& req) {
    if (sh::notModifiedSince(method_, header(req, bhttp::field::if_modified_since), info.mod_time)) {
      Response r;
      r.status = 304;
      return r;
    }
    auto entries = dir.Readdir(-1);
    if (!entries) return textResponse(500, "Error reading directory");
    std::vector<sh::ListingEntry> list;
    list.reserve(entries->size());
    for (auto& e : *entries) list.push_back({std::move(e.name), e.is_dir});
    Response r;
    setLastModified(r, info.mod_time);
    r.set("Content-Type", "text/html; charset=utf-8");
    r.text = sh::listingHtml(std::move(list));
    r.length = r.text.size();
    return r;
  }

  Response content(std::unique_ptr<File> file, const FileInfo& info, const bhttp::request<bhttp::buffer_body>& req) {
    Response r;
    setLastModified(r, info.mod_time);
    sh::Conditions c{method_,
                     header(req, bhttp::field::if_match),
                     header(req, bhttp::field::if_unmodified_since),
                     header(req, bhttp::field::if_none_match),
                     header(req, bhttp::field::if_modified_since),
                     header(req, bhttp::field::range),
                     header(req, bhttp::field::if_range)};
    auto pre = sh::checkPreconditions(c, info.mod_time);
    if (pre.status != 0) {
      r.status = pre.status;
      return r;
    }

    std::string ctype = sh::typeByExtension(sh::extension(info.name));
    if (ctype.empty()) {
      std::array<char, sh::kSniffLen> buf{};
      std::size_t n = 0;
      while (n < buf.size()) {
        auto got = file->Read(std::span<char>(buf.data() + n, buf.size() - n));
        if (!got) return textResponse(500, "500 Internal Server Error");
        if (*got == 0) break;
        n += *got;
      }
      ctype = sh::detectContentType(std::string_view(buf.data(), n));
    }
    r.set("Content-Type", ctype);

    const std::uint64_t size = info.size;
    auto ranges = sh::parseRange(pre.range, size);
    if (!ranges) {
      if (ranges.error() == sh::RangeError::no_overlap && size == 0) {
        // Some clients send a Range with every request; an empty file is
        // simply sent whole.
        ranges = std::vector<sh::ByteRange>{};
      } else {
        Response e = textResponse(416, ranges.error() == sh::RangeError::no_overlap ? "invalid range: failed to overlap"
                                                                                     : "invalid range");
        if (ranges.error() == sh::RangeError::no_overlap) e.set("Content-Range", "bytes */" + std::to_string(size));
        return e;
      }
    }
    std::uint64_t sum = 0;
    for (const auto& ra : *ranges) sum += ra.length;
    if (sum > size) ranges->clear();  // more than the file itself: ignore the ranges

    if (ranges->size() == 1) {
      r.status = 206;
      r.set("Content-Range", sh::contentRange(ranges->front(), size));
      r.parts.push_back({"", ranges->front()});
      r.length = ranges->front().length;
    } else if (ranges->size() > 1) {
      r.status = 206;
      std::string boundary = randomBoundary();
      auto m = sh::multipartLayout(*ranges, ctype, size, boundary);
      r.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      r.parts = std::move(m.parts);
      r.length = m.length;
    } else {
      r.parts.push_back({"", sh::ByteRange{0, size}});
      r.length = size;
    }
    r.set("Accept-Ranges", "bytes");
    r.file = std::move(file);
    return r;
  }

  static std::string_view header(const bhttp::request<bhttp::buffer_body>& req, bhttp::field f) {
    auto it = req.find(f);
    if (it == req.end()) return {};
    return {it->value().data(), it->value().size()};
  }

  static void setLastModified(Response& r, std::chrono::system_clock::time_point t) {
    if (t == std::chrono::system_clock::time_point{}) return;
    r.set("Last-Modified", sh::formatHttpDate(std::chrono::floor<std::chrono::seconds>(t)));
  }

  // ------------------------------------------------------------ answers

  void respond(Response r) {
    if (closed_) return;
    res_ = std::move(r);
    const bool http10 = parser_ && parser_->get().version() == 10;
    out_ = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out_ += std::to_string(res_.status);
    out_ += ' ';
    out_ += statusText(res_.status);
    out_ += "\r\n";
    for (const auto& [k, v] : res_.headers) {
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    out_ += "Date: " + sh::formatHttpDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) +
            "\r\n";
    if (res_.status != 304) out_ += "Content-Length: " + std::to_string(res_.length) + "\r\n";
    if (!keep_alive_) {
      out_ += "Connection: close\r\n";
    } else if (http10) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    const bool body = !head_only_ && res_.status != 304;
    if (body && !res_.file) out_ += res_.text;
    if (!body) res_.file.reset();
    part_ = 0;
    offset_ = 0;
    stream_.expires_after(state_->settings.write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) return close();
    if (!res_.file) return finish();
    // Fill one chunk from the parts: literal text, then file bytes.
    out_.resize(kChunk);
    std::size_t n = 0;
    while (n < kChunk && part_ < res_.parts.size()) {
      const auto& p = res_.parts[part_];
      if (offset_ < p.text.size()) {
        std::size_t k = std::min(kChunk - n, p.text.size() - offset_);
        std::copy_n(p.text.data() + offset_, k, out_.data() + n);
        n += k;
        offset_ += k;
        continue;
      }
      std::uint64_t done = offset_ - p.text.size();
      if (done == p.range.length) {
        ++part_;
        offset_ = 0;
        continue;
      }
      if (done == 0 && !res_.file->Seek(p.range.start)) return close();
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - n, p.range.length - done));
      auto got = res_.file->Read(std::span<char>(out_.data() + n, want));
      // A file that shrank while it was sent cannot fill the promised
      // length: end the connection rather than send a short body.
      if (!got || *got == 0) return close();
      n += *got;
      offset_ += *got;
    }
    if (n == 0) return finish();
    out_.resize(n);
    stream_.expires_after(state_->settings.write_timeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_write(e); });
  }

  void finish() {
    res_ = Response{};
    if (!keep_alive_) return close();
    do_read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    res_ = Response{};
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  static constexpr std::size_t kChunk = 64 * 1024;

  beast::tcp_stream stream_;
  std::shared_ptr<FileServer::State> state_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::array<char, 16 * 1024> discard_{};
  std::string method_;
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  Response res_;
  std::string out_;
  std::size_t part_ = 0;
  std::uint64_t offset_ = 0;  // within the current part (text, then range)
};

}  // namespace

void FileServer::State::do_accept() {
  acceptor.async_accept(asio::make_strand(ex),
                        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                          self->on_accept(ec, std::move(socket));
                        });
}

void FileServer::State::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu);
    if (stopped || !acceptor.is_open()) {
      accept_done = true;
      cv.notify_all();
      return;
    }
    if (!ec && connections.size() < settings.max_connections) {
      std::uint64_t id = next_id++;
      connection = std::make_shared<Connection>(std::move(socket), shared_from_this(), id);
      connections.emplace(id, connection);
    }
  }
  if (connection) connection->start();
  if (ec) {
    // Out of descriptors or similar: try again shortly rather than spin.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      bool stop;
      {
        std::lock_guard lock(self->mu);
        stop = self->stopped;
        if (stop) {
          self->accept_done = true;
          self->cv.notify_all();
        }
      }
      if (!stop) self->do_accept();
    });
    return;
  }
  do_accept();
}

void FileServer::State::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [id, weak] : connections)
      if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  asio::post(strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
    self->retry.cancel();
  });
  for (auto& s : open) s->abort();
}

void FileServer::State::connection_ended(std::uint64_t id) {
  std::lock_guard lock(mu);
  connections.erase(id);
  cv.notify_all();
}

FileServer::FileServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileServer::~FileServer() { stop(); }

std::expected<std::unique_ptr<FileServer>, std::string> FileServer::start(asio::any_io_executor ex, std::string dir,
                                                                          FileServerSettings settings) {
  auto state = std::make_shared<State>(ex, dotFileHidingDir(dir), settings);
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(where.protocol(), ec);
  if (!ec) state->acceptor.bind(where, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + ec.message());
  asio::post(state->strand, [state] { state->do_accept(); });
  return std::unique_ptr<FileServer>(new FileServer(std::move(state)));
}

std::uint16_t FileServer::port() const { return state_->port; }

void FileServer::stop() { state_->stop(); }

bool FileServer::wait_stopped(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->accept_done && state_->connections.empty(); });
}

}  // namespace ferrovel
