#pragma once

// A tiny scripted HTTP/1.1 server on 127.0.0.1 (port 0) for unit tests of the
// HTTP client layer. Each request is handed to the handler, which writes the
// raw reply bytes through the Conn it gets (and may pause or keep the
// connection open). Connections are kept alive between requests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace testhttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Request {
  std::string method;
  std::string target;
  std::string head;  // the whole head, request line included
  std::string body;
  int connection = 0;  // 1-based index of the connection it came on
};

class Conn {
 public:
  explicit Conn(tcp::socket& s) : s_(s) {}
  bool write(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes), ec);
    return !ec;
  }
  // Ends the connection after this reply.
  void close() { close_ = true; }
  bool closing() const { return close_; }

 private:
  tcp::socket& s_;
  bool close_ = false;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Conn&)>;

  explicit Server(Handler h) : handler_(std::move(h)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // A blocking accept() is not woken by close() from another thread on
      // every system; a connection of our own is.
      tcp::socket waker(io_);
      waker.connect(acceptor_.local_endpoint(), ec);
      if (thread_.joinable()) thread_.join();
    }
    acceptor_.close(ec);
    {
      std::lock_guard g(mu_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conn_threads_) t.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int connections() const { return accepted_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }

  static std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stop_) return;
      int index = ++accepted_;
      {
        std::lock_guard g(mu_);
        sockets_.push_back(sock);
      }
      conn_threads_.emplace_back([this, sock, index] { serve(*sock, index); });
    }
  }

  void serve(tcp::socket& s, int index) {
    std::string buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        std::size_t n = s.read_some(asio::buffer(tmp), ec);
        if (ec) return;
        buf.append(tmp, n);
      }
      Request r;
      r.connection = index;
      r.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      auto sp1 = r.head.find(' ');
      auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t clen = 0;
      if (auto p = r.head.find("Content-Length: "); p != std::string::npos) clen = std::stoul(r.head.substr(p + 16));
      while (buf.size() < clen) {
        char tmp[4096];
        std::size_t n = s.read_some(asio::buffer(tmp), ec);
        if (ec) return;
        buf.append(tmp, n);
      }
      r.body = buf.substr(0, clen);
      buf.erase(0, clen);
      {
        std::lock_guard g(mu_);
        requests_.push_back(r);
      }
      Conn c(s);
      handler_(r, c);
      if (c.closing() || stop_) {
        // Under the lock with which the destructor shuts the sockets down:
        // it must not see a descriptor being closed (or already reused).
        std::lock_guard g(mu_);
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
        return;
      }
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conn_threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

}  // namespace testhttp
