// The directory file server over real loopback connections, with Beast as
// the client.

#include "ferrovel/http/static/file_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// modTime() as an HTTP date, which has whole seconds only, so the 250 ms are gone.
constexpr const char* kModified = "Thu, 02 Jan 2020 03:04:05 GMT";

std::chrono::system_clock::time_point modTime() {
  using namespace std::chrono;
  // The extra 250 ms make the file slightly newer than any date header can say, so the conditional
  // tests fail if the server compares without dropping the fraction.
  return system_clock::time_point(sys_days{2020y / January / 2} + 3h + 4min + 5s + 250ms);
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// One client connection; every operation gives up after a few seconds.
class Conn {
 public:
  // A failed connect is recorded, not thrown, because one test tries a port whose server has
  // already stopped.
  explicit Conn(std::uint16_t port) : stream_(ioc_) {
    beast::error_code ec;
    stream_.socket().connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  // A write error is dropped here, as the server may answer and close before it has taken
  // everything; the outcome is judged by the read that follows.
  void send(const std::string& raw) {
    beast::error_code ec;
    asio::write(stream_.socket(), asio::buffer(raw), ec);
  }

  // Reads one response; status 0 when none arrived.
  Reply read(bool head = false) {
    http::response_parser<http::string_body> p;
    // The answer to HEAD announces a length but has no body. Without this the parser would wait
    // for bytes that never come, until the timeout.
    p.skip(head);
    p.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    // A tcp_stream timeout applies to asynchronous operations only, which is why the read is
    // asynchronous although the caller waits for it.
    stream_.expires_after(5s);
    // buf_ belongs to the connection, so bytes read beyond this response, such as the second of
    // two pipelined answers, are kept for the next call.
    http::async_read(stream_, buf_, p, [&](beast::error_code e, std::size_t) { ec = e; });
    // The previous run() left the context stopped, and it would return at once without a restart.
    ioc_.restart();
    ioc_.run();
    Reply r;
    if (ec) return r;
    auto& m = p.get();
    r.status = m.result_int();
    for (const auto& f : m) {
      std::string k(f.name_string());
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // If a header is repeated, the last value wins.
      r.headers[k] = std::string(f.value());
    }
    r.body = m.body();
    return r;
  }

  // Whether the server ends the connection (within `within`) without
  // sending anything more.
  bool closedByPeer(std::chrono::steady_clock::duration within = 5s) {
    char c;
    beast::error_code ec;
    std::size_t n = 0;
    // Sets the client's own limit; if it passes first, the error is a timeout and the result is
    // false. The read goes straight to the socket and ignores buf_, so a pending answer should be
    // taken with read() beforehand.
    stream_.expires_after(within);
    stream_.async_read_some(asio::buffer(&c, 1), [&](beast::error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    ioc_.restart();
    ioc_.run();
    // A reset counts as closed too, since TCP sends one instead of a normal end when a socket is
    // closed with unread input. One byte of data is enough to make the answer false.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  // Each client has its own context, run by the calling thread only while it waits, so it shares
  // nothing with the server's thread. It is declared before stream_, which is built from it.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bool connected_ = false;
};

// `extra` must consist of whole header lines, each with its own \r\n, since only the closing blank
// line is added. A body is appended by the caller.
std::string request(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: site\r\n" + extra + "\r\n";
}

// Sets up a directory tree for each test but doesn't start the server: a test calls start()
// itself, so it can first add files or choose settings. The server then runs on thread_, while the
// test's thread acts as the client.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("ferrovel-srv-" + std::to_string(rd()) + std::to_string(rd()));
    root_ = base_ / "root";
    fs::create_directories(root_);
    // These two lie beside the served root, and their content "outside" is the word the escape
    // tests search for in responses.
    write(base_ / "secret.txt", "outside");
    write(base_ / "outdir/x.txt", "outside");

    write(root_ / "hello.txt", "hello, world\n");
    write(root_ / "index.html", "<p>home</p>");
    write(root_ / "page", "<html><body>x</body></html>");
    // The length is given because the content starts with a NUL, which would otherwise end the
    // string at once: 3 control bytes and 7 characters of " binary" make 10.
    write(root_ / "blob", std::string("\x00\x01\x02 binary", 10));
    write(root_ / "empty.txt", "");
    write(root_ / "notes.txt.", "dots");
    write(root_ / "docs/index.html", "<p>docs</p>");
    write(root_ / ".env", "SECRET=1");
    write(root_ / ".git/config", "[core]");
    write(root_ / ".git/index.html", "git index");
    write(root_ / "sub/.hidden/file", "hidden");
    write(root_ / "sub/.hidden/index.html", "hidden index");
    write(root_ / ".well-known/acme-challenge/token", "tok");
    write(root_ / ".Well-Known/x", "x");
    write(root_ / "list/.git/config", "x");
    write(root_ / "list/.env", "x");
    write(root_ / "list/.well-known/x", "x");
    write(root_ / "list/index2.html", "x");
    // The name has a space, "&", "<" and ">" to exercise both URL and HTML escaping in the
    // listing.
    write(root_ / "list/a b&<c>.txt", "x");
    fs::create_directories(root_ / "list/sub");
    write(root_ / "dots/.a", "x");
    write(root_ / "dots/.b/c", "x");
    fs::create_directory_symlink("list", root_ / "link-in");
    fs::create_symlink(base_ / "secret.txt", root_ / "out-file");
    fs::create_directory_symlink(base_ / "outdir", root_ / "out-dir");
    // Has to come after all the writes, as creating an entry in "list" would change that
    // directory's modification time again.
    for (auto p : {"hello.txt", "empty.txt", "list"})
      fs::last_write_time(root_ / p, std::chrono::file_clock::from_sys(modTime()));
  }

  void TearDown() override {
    if (server_) {
      // The server is stopped while thread_ is still running its context, because waiting for the
      // stop needs that thread to carry out the closing work. server_ is null if the start failed
      // or the test already dropped it.
      server_->stop();
      EXPECT_TRUE(server_->wait_stopped(5s));
      server_.reset();
    }
    // The guard keeps run() from returning, so it must go before the join or the join would never
    // end. The files are removed last, when nothing can be reading them.
    guard_.reset();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void start(ferrovel::FileServerSettings settings = {}) {
    auto s = ferrovel::FileServer::start(ioc_.get_executor(), root_.string(), settings);
    // A fatal assertion in a helper leaves only the helper, so on failure server_ stays null and
    // no thread is started.
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Opens a new connection for each request, so no case depends on the state another one left
  // behind.
  Reply get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    Conn c(server_->port());
    EXPECT_TRUE(c.connected());
    c.send(request(target, extra, method));
    return c.read(method == "HEAD");
  }

  fs::path base_, root_;
  asio::io_context ioc_;
  // Lets the thread stay in run() while the server has nothing to do. It is declared after ioc_,
  // which it refers to.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::thread thread_;
  std::unique_ptr<ferrovel::FileServer> server_;
};

TEST_F(FileServerTest, ServesFilesWithTypesAndValidators) {
  start();
  auto r = get("/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, world\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-length"), "13");
  EXPECT_EQ(r.header("last-modified"), kModified);
  EXPECT_EQ(r.header("accept-ranges"), "bytes");

  struct Case {
    std::string target, type, body;
  };
  // "/page" and "/blob" have no extension, so their types have to come from the content. The last
  // two rows show that ".." is resolved by the server without a redirect and stops at the root,
  // and that the query plays no part in finding the file.
  const std::vector<Case> cases = {
      {"/page", "text/html; charset=utf-8", "<html><body>x</body></html>"},
      {"/blob", "application/octet-stream", std::string("\x00\x01\x02 binary", 10)},
      {"/empty.txt", "text/plain; charset=utf-8", ""},
      {"/notes.txt.", "text/plain; charset=utf-8", "dots"},
      {"/.well-known/acme-challenge/token", "text/plain; charset=utf-8", "tok"},
      {"/docs/../hello.txt", "text/plain; charset=utf-8", "hello, world\n"},
      {"/a/../../hello.txt?x=1", "text/plain; charset=utf-8", "hello, world\n"},
  };
  for (const auto& c : cases) {
    auto x = get(c.target);
    EXPECT_EQ(x.status, 200) << c.target;
    EXPECT_EQ(x.header("content-type"), c.type) << c.target;
    EXPECT_EQ(x.body, c.body) << c.target;
  }

  // HEAD reports the 13 bytes a GET would send, but sends none of them.
  auto h = get("/hello.txt", "", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "13");
  EXPECT_EQ(h.body, "");
}

TEST_F(FileServerTest, IndexesListingsAndCanonicalRedirects) {
  start();
  EXPECT_EQ(get("/").body, "<p>home</p>");
  EXPECT_EQ(get("/docs/").body, "<p>docs</p>");

  struct Case {
    std::string target, location;
  };
  // The locations are relative, so they also hold behind a prefix: from "/hello.txt/" the target
  // "../hello.txt" resolves to "/hello.txt". Queries are carried over. "/missing/index.html" is
  // redirected as well, so this rule goes by the name alone and not by what exists.
  const std::vector<Case> redirects = {
      {"/docs", "docs/"},
      {"/docs?x=1&y=2", "docs/?x=1&y=2"},
      {"/docs/index.html", "./"},
      {"/index.html?q", "./?q"},
      {"/hello.txt/", "../hello.txt"},
      {"/list", "list/"},
      {"/missing/index.html", "./"},
  };
  for (const auto& c : redirects) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }

  // Within the href the name is first percent-encoded and then HTML-escaped, so "&" becomes
  // "&amp;" while "<" becomes "%3C"; the visible text is only HTML-escaped. The three dot entries
  // of the directory are missing, and the rest is sorted by name.
  const std::string listing =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n"
      "<a href=\"a%20b&amp;%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n"
      "<a href=\"index2.html\">index2.html</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "</pre>\n";
  auto l = get("/list/");
  EXPECT_EQ(l.status, 200);
  EXPECT_EQ(l.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(l.header("last-modified"), kModified);
  EXPECT_EQ(l.body, listing);
  // A link to a directory within the root is followed and gives the same page.
  EXPECT_EQ(get("/link-in/").body, listing);
  EXPECT_EQ(get("/dots/").body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
  // A listing uses the directory's own modification time as its validator.
  EXPECT_EQ(get("/list/", std::string("If-Modified-Since: ") + kModified + "\r\n").status, 304);
}

TEST_F(FileServerTest, HiddenEntriesAnswerExactlyLikeMissingOnes) {
  start();
  // The reference answer: hidden paths are compared with it field by field, so that a response
  // doesn't reveal that something is there.
  auto missing = get("/missing.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // "%2eenv" and "%2Egit" show that the dot rule is applied after percent-decoding, and
  // "/sub/./.hidden/file" that a "." segment doesn't get round it.
  for (std::string t : {"/.env", "/.git/config", "/.git/", "/.git", "/sub/.hidden/file", "/sub/.hidden/",
                        "/.Well-Known/x", "/%2eenv", "/%2Egit/config", "/sub/./.hidden/file"}) {
    auto r = get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, missing.body) << t;
    EXPECT_EQ(r.header("content-type"), missing.header("content-type")) << t;
    EXPECT_EQ(r.header("last-modified"), "<none>") << t;
  }
  // The index page of a hidden directory is as unreachable as the directory.
  auto r = get("/.git/index.html");
  // The redirect is given for any path ending in index.html, so it says nothing about the
  // directory; its target "/.git/" answers 404, as checked above.
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "./");
  EXPECT_EQ(get("/sub/.hidden/").status, 404);
}

TEST_F(FileServerTest, NoWayOutOfTheServedDirectory) {
  start();
  // Covers plain and encoded dots, slashes and backslashes, links that point outside, an
  // absolute-form target and an encoded NUL. "/list%2findex2.html" would name an existing file if
  // %2f were taken as a separator, and it must be 404 too.
  for (std::string t : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
                        "/list/..%2f..%2fsecret.txt", "/..%5csecret.txt", "/out-file", "/out-dir/x.txt", "/out-dir/",
                        "http://site/../secret.txt", "/list%2findex2.html", "/hello.txt%00.html"}) {
    auto r = get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << t;
  }
  auto bad = get("/%zz");
  // An invalid percent escape is a malformed request, not a missing file, and the connection is
  // given up after it.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("connection"), "close");
}

TEST_F(FileServerTest, SingleAndMultipleRanges) {
  start();
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-4", 206, "hello", "bytes 0-4/13"},
      {"bytes=-6", 206, "world\n", "bytes 7-12/13"},
      {"bytes=7-", 206, "world\n", "bytes 7-12/13"},
      {"bytes=7-100", 206, "world\n", "bytes 7-12/13"},
      {"bytes=100-", 416, "invalid range: failed to overlap\n", "bytes */13"},
      {"bytes=5-1", 416, "invalid range\n", "<none>"},
      {"bytes=0-,0-", 200, "hello, world\n", "<none>"},
      {"items=0-1", 416, "invalid range\n", "<none>"},
  };
  for (const auto& c : cases) {
    auto r = get("/hello.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
  }
  // No range can overlap an empty file, yet the answer is a plain 200 and not a 416.
  EXPECT_EQ(get("/empty.txt", "Range: bytes=0-\r\n").status, 200);

  auto m = get("/hello.txt", "Range: bytes=0-1, 7-11\r\n");
  EXPECT_EQ(m.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  auto ct = m.header("content-type");
  ASSERT_TRUE(ct.starts_with(prefix)) << ct;
  // The boundary isn't known in advance, so it is taken from the header and used to build the
  // exact body expected.
  const std::string b = ct.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // Each part repeats the file's type and its own range: bytes 0-1 are "he" and 7-11 are "world".
  // The last delimiter has two more dashes.
  EXPECT_EQ(m.body, "--" + b + "\r\nContent-Range: bytes 0-1/13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe\r\n--" + b +
                        "\r\nContent-Range: bytes 7-11/13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nworld\r\n--" +
                        b + "--\r\n");
  // The total length, delimiters and part headers included, is announced up front.
  EXPECT_EQ(m.header("content-length"), std::to_string(m.body.size()));

  auto h = get("/hello.txt", "Range: bytes=0-4\r\n", "HEAD");
  EXPECT_EQ(h.status, 206);
  EXPECT_EQ(h.header("content-length"), "5");
}

TEST_F(FileServerTest, LargeFilesAndRangesAcrossWriteChunks) {
  // 307207 bytes, an odd size, so the last piece written can't end on a round boundary.
  std::string big(300 * 1024 + 7, '\0');
  // The fixed seed gives the same bytes on each run, and random content makes a lost, repeated or
  // swapped piece show up.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  write(root_ / "big.bin", big);
  start();
  auto whole = get("/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  // Compared with == inside EXPECT_TRUE so that a failure doesn't print hundreds of kilobytes.
  EXPECT_TRUE(whole.body == big);

  // The first range starts 6 bytes before 65536 and covers 134471 bytes; the second is the last
  // 70000, from 237207 on. Together that is 204471 bytes, less than the file, so the answer stays
  // multipart.
  auto r = get("/big.bin", "Range: bytes=65530-200000,-70000\r\n");
  EXPECT_EQ(r.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string b = r.header("content-type").substr(prefix.size());
  const std::string size = std::to_string(big.size());
  const std::string expected =
      "--" + b + "\r\nContent-Range: bytes 65530-200000/" + size +
      "\r\nContent-Type: application/octet-stream\r\n\r\n" + big.substr(65530, 200000 - 65530 + 1) + "\r\n--" + b +
      "\r\nContent-Range: bytes " + std::to_string(big.size() - 70000) + "-" + std::to_string(big.size() - 1) + "/" +
      size + "\r\nContent-Type: application/octet-stream\r\n\r\n" + big.substr(big.size() - 70000) + "\r\n--" + b +
      "--\r\n";
  EXPECT_TRUE(r.body == expected);
  EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
}

TEST_F(FileServerTest, ConditionalRequestsOnTheModificationTime) {
  start();
  const std::string same = kModified;
  const std::string earlier = "Thu, 02 Jan 2020 03:04:04 GMT";
  // The file's time is 250 ms later than this date, so a 304 requires the comparison to be made in
  // whole seconds.
  auto nm = get("/hello.txt", "If-Modified-Since: " + same + "\r\n");
  EXPECT_EQ(nm.status, 304);
  EXPECT_EQ(nm.body, "");
  EXPECT_EQ(nm.header("last-modified"), kModified);
  // A 304 keeps the validator but leaves out what describes a body.
  EXPECT_EQ(nm.header("content-type"), "<none>");

  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  // The earlier date is one second before the file's. "If-None-Match: *" matches any existing
  // file, while a tag in If-Match is not met and gives 412. If-Range never fails a request: when
  // it doesn't match, the Range is ignored and the whole file is sent with 200.
  const std::vector<Case> cases = {
      {"If-Modified-Since: " + earlier + "\r\n", 200, "hello, world\n"},
      {"If-Unmodified-Since: " + earlier + "\r\n", 412, ""},
      {"If-Unmodified-Since: " + same + "\r\n", 200, "hello, world\n"},
      {"If-None-Match: *\r\n", 304, ""},
      {"If-Match: \"abc\"\r\n", 412, ""},
      {"Range: bytes=0-4\r\nIf-Range: " + same + "\r\n", 206, "hello"},
      {"Range: bytes=0-4\r\nIf-Range: " + earlier + "\r\n", 200, "hello, world\n"},
      {"Range: bytes=0-4\r\nIf-Range: \"tag\"\r\n", 200, "hello, world\n"},
  };
  for (const auto& c : cases) {
    auto r = get("/hello.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
  }
}

TEST_F(FileServerTest, KeepAliveBodiesAndLimits) {
  ferrovel::FileServerSettings s;
  s.header_limit = 1024;
  s.body_limit = 1024;
  start(s);

  // The same connection is used for four requests, so an answer with a wrong length or a body left
  // unread would spoil the ones after it.
  Conn c(server_->port());
  c.send(request("/hello.txt"));
  EXPECT_EQ(c.read().status, 200);
  // A request body is read and dropped; the connection goes on.
  c.send(request("/hello.txt", "Content-Length: 3\r\n", "POST") + "abc");
  EXPECT_EQ(c.read().body, "hello, world\n");
  // Two requests in one write: two answers in order.
  c.send(request("/docs/") + request("/missing"));
  EXPECT_EQ(c.read().body, "<p>docs</p>");
  EXPECT_EQ(c.read().status, 404);

  Conn old(server_->port());
  // HTTP/1.0 without a keep-alive header means one request per connection, so the server has to
  // close after answering.
  old.send("GET /hello.txt HTTP/1.0\r\n\r\n");
  auto r = old.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(old.closedByPeer());

  Conn big(server_->port());
  // The 2000-byte header passes the limit of 1024. The rest of such a request can't be relied on
  // as a starting point for the next, so the connection ends.
  big.send(request("/hello.txt", "X-Big: " + std::string(2000, 'a') + "\r\n"));
  EXPECT_EQ(big.read().status, 431);
  EXPECT_TRUE(big.closedByPeer());

  // An error answer after a HEAD on the same connection carries its body.
  Conn afterHead(server_->port());
  afterHead.send(request("/hello.txt", "", "HEAD"));
  EXPECT_EQ(afterHead.read(true).status, 200);
  afterHead.send(request("/hello.txt", "X-Big: " + std::string(2000, 'a') + "\r\n"));
  // Read without the HEAD flag on purpose: the error belongs to the new request, so the rule that
  // HEAD has no body must not carry over from the previous one.
  auto e = afterHead.read();
  EXPECT_EQ(e.status, 431);
  EXPECT_EQ(e.body, "431 Request Header Fields Too Large");

  Conn body(server_->port());
  // 5000 declared bytes against a limit of 1024.
  body.send(request("/hello.txt", "Content-Length: 5000\r\n", "POST") + std::string(5000, 'b'));
  EXPECT_EQ(body.read().status, 413);

  Conn garbage(server_->port());
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.read().status, 400);
  EXPECT_TRUE(garbage.closedByPeer());
}

TEST_F(FileServerTest, IdleConnectionsTimeOut) {
  ferrovel::FileServerSettings s;
  s.idle_timeout = 100ms;
  start(s);
  Conn c(server_->port());
  // A complete request comes first, so what runs out is the time between requests and not the wait
  // for a first one.
  c.send(request("/hello.txt"));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_TRUE(c.closedByPeer(5s));
}

TEST_F(FileServerTest, AVisitorThatStopsReadingIsCutAfterTheWriteTimeout) {
  // 64 MiB, meant to be far more than the socket buffers on both sides can hold, so the server's
  // write has to stall when the client doesn't read.
  write(root_ / "huge.bin", std::string(64 << 20, 'h'));
  ferrovel::FileServerSettings s;
  s.write_timeout = 200ms;
  start(s);
  // A bare socket and not a Conn, as the test must control when it reads. It is only used with
  // blocking calls, so sharing the server's context is no conflict.
  tcp::socket c(ioc_);
  c.connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
  asio::write(c, asio::buffer(request("/huge.bin")));
  // Nothing is read until the socket buffers are full and the write has
  // waited past its bound; then what was sent is read to the end.
  std::this_thread::sleep_for(1500ms);
  // Counts what had been sent before the cut. The loop also ends at the full size, so a server
  // that never gave up fails the size check below instead of hanging the test.
  std::size_t total = 0;
  std::array<char, 1 << 16> buf;
  boost::system::error_code ec;
  while (!ec && total < std::size_t{64 << 20}) total += c.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(total, std::size_t{64 << 20});
}

TEST_F(FileServerTest, StopEndsTheListenerAndOpenConnections) {
  start();
  Conn idle(server_->port());
  idle.send(request("/hello.txt"));
  EXPECT_EQ(idle.read().status, 200);
  // One connection is idle between requests and this one is in the middle of a header, so stopping
  // has to end a pending read in both states.
  Conn half(server_->port());
  half.send("GET /hello.txt HTTP/1.1\r\n");  // a request that never ends
  const auto port = server_->port();
  server_->stop();
  EXPECT_TRUE(server_->wait_stopped(5s));
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(half.closedByPeer());
  // The port may refuse the connection, which is fine; if the connect still succeeds, it must be
  // closed without an answer.
  Conn late(port);
  if (late.connected()) {
    EXPECT_TRUE(late.closedByPeer());
  }
  server_.reset();  // the destructor after stop() is harmless
}

TEST(FileServer, DestructorStopsWithoutWaiting) {
  // No thread runs this context before run_for below, so the server is destroyed while its first
  // operations are still queued.
  asio::io_context ioc;
  auto s = ferrovel::FileServer::start(ioc.get_executor(), fs::temp_directory_path().string());
  ASSERT_TRUE(s.has_value());
  // The real port is known as soon as start() returns, without the context having run.
  EXPECT_NE((*s)->port(), 0);
  // The arrow goes through the expected to the unique_ptr, so this destroys the server and leaves
  // an empty pointer in s.
  s->reset();
  // The handlers still queued end without the server object.
  ioc.run_for(1s);
  // run_for leaves the context stopped only if it ran out of work within the second; an operation
  // still pending would show up here as false.
  EXPECT_TRUE(ioc.stopped());
}

}  // namespace
