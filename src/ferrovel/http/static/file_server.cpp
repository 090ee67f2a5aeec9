/*
 * Serves a directory tree over HTTP on a loopback port chosen by the system. One accept loop runs
 * on its own strand and registers each connection it takes; a connection's requests then go
 * through serve, which drops the body, lets answer build a complete Response and passes that to
 * send. Handlers hold a shared pointer to State, so it can outlive the FileServer until they are
 * done. The mutex guards the stop flags and the connection table, through which stop reaches open
 * connections and wait_stopped learns that they have ended.
 */
#include "ferrovel/http/static/file_server.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <optional>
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
#include <boost/beast/http/error.hpp>

#include "ferrovel/http/host_port.hpp"
#include "ferrovel/http/server_connection.hpp"
#include "ferrovel/http/static/dotfile_fs.hpp"
#include "ferrovel/http/static/static_http.hpp"
#include "support/path.hpp"
#include "support/text.hpp"

namespace ferrovel {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace sh = statichttp;

namespace {

// 30 random bytes become 60 hex digits, below the 70 characters a MIME boundary may have. The
// generator is per thread, so no lock is needed.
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
  // Must equal what send writes, be it the text's size or the sum of the parts' texts and ranges,
  // since the head promises it first.
  std::uint64_t length = 0;            // Content-Length
  bool close = false;                  // the connection ends after it

  // Replaces an earlier value, which content relies on to turn Content-Type into the multipart
  // one. Names are compared with case.
  void set(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    headers.emplace_back(std::move(name), std::move(value));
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

void setLastModified(Response& r, std::chrono::system_clock::time_point t) {
  // A zero time stands for an unknown one, and no header is sent for it. HTTP dates carry whole
  // seconds; floor rounds down before 1970 too.
  if (t == std::chrono::system_clock::time_point{}) return;
  r.set("Last-Modified", sh::formatHttpDate(std::chrono::floor<std::chrono::seconds>(t)));
}

Response listing(File& dir, const FileInfo& info, const http::Request& req) {
  if (sh::notModifiedSince(req.method, req.header.get("If-Modified-Since"), info.mod_time)) {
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

// Preconditions come first, so an answer settled by them reads nothing from the file; then the
// type, which a multipart answer needs for its parts; then the ranges. The file goes into the
// Response last, and its presence makes send write parts instead of text.
Response content(std::unique_ptr<File> file, const FileInfo& info, const http::Request& req) {
  Response r;
  setLastModified(r, info.mod_time);
  const auto& h = req.header;
  const std::string ifMatch = h.get("If-Match"), ifUnmodifiedSince = h.get("If-Unmodified-Since"),
                    ifNoneMatch = h.get("If-None-Match"), ifModifiedSince = h.get("If-Modified-Since"),
                    range = h.get("Range"), ifRange = h.get("If-Range");
  sh::Conditions c{req.method, ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince, range, ifRange};
  auto pre = sh::checkPreconditions(c, info.mod_time);
  if (pre.status != 0) {
    r.status = pre.status;
    return r;
  }

  std::string ctype = sh::typeByExtension(sh::extension(info.name));
  if (ctype.empty()) {
    std::array<char, sh::kSniffLen> buf{};
    std::size_t n = 0;
    // Read may return fewer bytes than asked for, hence the loop. It moves the file offset, but
    // send seeks to the start of each range, so no rewind is needed.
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
  // For a 100-byte file, ranges of 100 and 50 bytes add up to 150, and the whole file goes out
  // with status 200.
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

// The answer to one request (blocking file system calls, on the
// connection's strand).
Response answer(const dotFileHidingFileSystem& files, const http::Request& req) {
  auto target = sh::parseTarget(req.target);
  if (!target) {
    if (target.error() == sh::TargetError::bad_request) {
      Response r = textResponse(400, "400 Bad Request");
      r.close = true;
      return r;
    }
    return textResponse(404, "404 page not found");
  }
  const std::string& upath = target->path;
  // upath keeps the trailing slash as sent, which the redirects below look at; name is the cleaned
  // form for opening, and the index lookup counts on it having no trailing slash except for "/".
  const std::string name = support::clean_path(upath);

  // Decided before anything is opened: /docs/index.html goes to ./, which the client resolves to
  // /docs/.
  if (upath.ends_with("/index.html")) return redirect("./", target->query);

  auto f = files.Open(name);
  if (!f) return fsErrorResponse(f.error());
  auto d = (*f)->Stat();
  if (!d) return fsErrorResponse(d.error());

  // Canonical paths: a directory ends in "/", a file does not.
  if (d->is_dir && upath.back() != '/') return redirect(sh::escapePath(sh::baseName(upath)) + "/", target->query);
  // Relative to the requested path: /a.txt/ goes to ../a.txt and so to /a.txt, while the directory
  // /docs goes to docs/ and so to /docs/.
  if (!d->is_dir && upath.back() == '/') return redirect("../" + sh::escapePath(sh::baseName(upath)), target->query);

  std::unique_ptr<File> file = std::move(*f);
  FileInfo info = std::move(*d);
  if (info.is_dir) {
    std::string index = name == "/" ? "/index.html" : name + "/index.html";
    // An index that cannot be opened is no error; file and info then still describe the directory,
    // which is listed. Both are replaced together so that headers and body belong to the same
    // file.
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

// Reads the request body and drops it, within the limit. An answer when the
// request cannot be served (a body too large, or malformed), else none. A
// visitor gone in the middle gives an answer with status 0: nothing can be
// answered.
http::awaitable<std::optional<Response>> discardBody(const http::Request& req, http::RequestBody& body,
                                                     std::uint64_t limit) {
  // The rest of the body stays unread, so the connection is closed instead of carrying another
  // request.
  auto tooLarge = [] {
    Response r = textResponse(413, "413 Request Entity Too Large");
    r.close = true;
    return r;
  };
  // A declared length is refused before reading; a body without one is caught by the running
  // total. A limit of 10 lets 10 bytes pass and refuses 11.
  if (req.contentLength && *req.contentLength > limit) co_return tooLarge();
  std::array<char, 16 * 1024> scratch;
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await body.readBody(asio::buffer(scratch));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) {
      Response r;
      // Any of Beast's HTTP error codes would do here, as the aim is just to compare categories.
      // Within that category, end_of_stream and partial_message mean that the peer went away; the
      // others are treated as malformed input and get a 400.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        r = textResponse(400, "400 Bad Request");
      } else {
        r.status = 0;
      }
      r.close = true;
      co_return r;
    }
    total += n;
    if (total > limit) co_return tooLarge();
  }
}

// Writes the answer: the head with its length, then the text or the file's
// parts in chunks. A file that shrank while it is sent cannot fill the
// promised length: the answer is cut (the connection closed), never short.
http::awaitable<void> send(http::ResponseWriter& w, Response& r, bool head) {
  for (auto& [k, v] : r.headers) w.header().set(k, std::move(v));
  // A 304 has no body and a length of 0 here, which would misstate the size of the file.
  if (r.status != 304) w.header().set("Content-Length", std::to_string(r.length));
  if (r.close) w.header().set("Connection", "close");
  const auto hec = co_await w.writeHeader(r.status);
  if (hec || head || r.status == 304) co_return;
  if (!r.file) {
    if (!r.text.empty()) co_await w.write(asio::buffer(r.text));
    co_return;
  }
  // Small files (most of a site) take a buffer of their own size, not 64 KiB.
  const auto kChunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(r.length, 1, 64 * 1024));
  const auto out = std::make_unique_for_overwrite<char[]>(kChunk);
  std::size_t part = 0;
  std::uint64_t offset = 0;  // within the current part (text, then range)
  for (;;) {
    std::size_t n = 0;
    // Fills the buffer across part borders, so short part texts and ranges share a write. For a
    // part with 80 bytes of text and a range of 100, offsets 0 to 79 are text and 80 to 179 are
    // file data.
    while (n < kChunk && part < r.parts.size()) {
      const auto& p = r.parts[part];
      if (offset < p.text.size()) {
        const std::size_t k = std::min(kChunk - n, p.text.size() - offset);
        std::copy_n(p.text.data() + offset, k, out.get() + n);
        n += k;
        offset += k;
        continue;
      }
      const std::uint64_t done = offset - p.text.size();
      if (done == p.range.length) {
        ++part;
        offset = 0;
        continue;
      }
      // Done once per part, before its first file byte; later reads go on from where the last one
      // stopped.
      if (done == 0 && !r.file->Seek(p.range.start)) {
        w.abort();
        co_return;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - n, p.range.length - done));
      auto got = r.file->Read(std::span<char>(out.get() + n, want));
      if (!got || *got == 0) {
        w.abort();
        co_return;
      }
      n += *got;
      offset += *got;
    }
    if (n == 0) co_return;
    const auto wec = co_await w.write(asio::buffer(out.get(), n));
    if (wec) co_return;
  }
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

  // Serves one request of a connection.
  http::awaitable<void> serve(const http::Request& req, http::RequestBody& body, http::ResponseWriter& w) {
    std::optional<Response> early;
    if (support::iequals_ascii(req.header.get("Expect"), "100-continue") &&
        req.contentLength != std::optional<std::uint64_t>(0)) {
      // The client waits for our word before sending the body; the answer
      // needs no body, so answer at once and end the connection.
      w.header().set("Connection", "close");
    } else {
      early = co_await discardBody(req, body, settings.body_limit);
    }
    if (early && early->status == 0) {
      w.abort();
      co_return;
    }
    // (A local, not a temporary argument: GCC 12 destroys a coroutine's
    // by-value parameter made from a conditional expression twice.)
    Response r = early ? std::move(*early) : answer(fs, req);
    co_await send(w, r, req.method == "HEAD");
  }

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  const dotFileHidingFileSystem fs;
  const FileServerSettings settings;
  // Written in start before the first accept is posted and not changed after, so port() reads it
  // without the lock.
  std::uint16_t port = 0;

  // Guards the fields below cv; cv is signalled when accept_done is set or a connection leaves the
  // table.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<http::ConnectionStopper>> connections;
};

// Keeps one accept pending at a time. The new socket gets a strand of its own, while the handler
// runs on the acceptor's strand.
void FileServer::State::do_accept() {
  acceptor.async_accept(asio::make_strand(ex),
                        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                          self->on_accept(ec, std::move(socket));
                        });
}

void FileServer::State::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  std::shared_ptr<http::ConnectionStopper> stopper;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu);
    // The stop test and the registration share one lock, so stop() either finds the connection in
    // the table or is seen here. Leaving without a new accept ends the loop.
    if (stopped || !acceptor.is_open()) {
      accept_done = true;
      cv.notify_all();
      return;
    }
    if (!ec && connections.size() < settings.max_connections) {
      id = next_id++;
      stopper = std::make_shared<http::ConnectionStopper>(socket.get_executor());
      connections.emplace(id, stopper);
    }
  }
  if (stopper) {
    http::ServerSettings server;
    server.head_timeout = settings.idle_timeout;
    server.header_limit = settings.header_limit;
    server.body_timeout = settings.idle_timeout;
    server.write_timeout = settings.write_timeout;
    server.clean_path_redirect = false;  // paths are cleaned when opened
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    http::ConnectionInfo info{http::joinHostPort(remote.address().to_string(), std::to_string(remote.port())), false};
    // Taken before the socket is moved into the handler, since the order in which arguments are
    // evaluated is not fixed.
    auto connEx = socket.get_executor();
    // Served on the connection's own strand.
    asio::dispatch(connEx, [self = shared_from_this(), socket = std::move(socket), info = std::move(info), server,
                            stopper, id]() mutable {
      http::serveHttp1(
          std::move(socket), std::move(info),
          [self](const http::Request& req, http::RequestBody& body, http::ResponseWriter& w) {
            return self->serve(req, body, w);
          },
          server, http::ServeHooks{stopper, [self, id] { self->connection_ended(id); }});
    });
  } else if (!ec) {
    boost::system::error_code ignored;
    socket.close(ignored);  // over the connection limit
  }
  if (ec) {
    // Out of descriptors or similar: try again shortly rather than spin.
    retry.expires_after(std::chrono::milliseconds(50));
    // The error is ignored because stop() cancels the timer; the flag, not the error, decides
    // whether to go on accepting.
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
  std::vector<std::shared_ptr<http::ConnectionStopper>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [id, stopper] : connections) open.push_back(stopper);
  }
  // The acceptor and timer belong to the strand, so they are closed there. Closing wakes the
  // pending accept or retry, which then sets accept_done.
  asio::post(strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
    self->retry.cancel();
  });
  // Done after the lock is released, because connection_ended takes the same mutex, which is not
  // recursive.
  for (auto& s : open) s->stop();
}

void FileServer::State::connection_ended(std::uint64_t id) {
  std::lock_guard lock(mu);
  connections.erase(id);
  cv.notify_all();
}

FileServer::FileServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Starts the shutdown without waiting for it; pending handlers keep State alive.
FileServer::~FileServer() { stop(); }

std::expected<std::unique_ptr<FileServer>, std::string> FileServer::start(asio::any_io_executor ex, std::string dir,
                                                                          FileServerSettings settings) {
  auto state = std::make_shared<State>(ex, dotFileHidingDir(dir), settings);
  boost::system::error_code ec;
  // Port 0 lets the system choose; the real number is read back below. Later steps are skipped
  // after the first failure, so its message is the one returned.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(where.protocol(), ec);
  if (!ec) state->acceptor.bind(where, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + ec.message());
  // From here on the acceptor is touched on its strand alone.
  asio::post(state->strand, [state] { state->do_accept(); });
  return std::unique_ptr<FileServer>(new FileServer(std::move(state)));
}

std::uint16_t FileServer::port() const { return state_->port; }

void FileServer::stop() { state_->stop(); }

// Returns false on timeout. accept_done is set after stop() alone, so without that call this waits
// the full time. It blocks its thread, so other threads must run the executor meanwhile for the
// shutdown to finish.
bool FileServer::wait_stopped(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->accept_done && state_->connections.empty(); });
}

}  // namespace ferrovel
