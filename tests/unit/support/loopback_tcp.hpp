#pragma once

// A scripted TCP server on a loopback address (port 0) for unit tests that
// probe or dial a target: on each connection it reads the request head (when
// asked to), writes a fixed reply, then closes the connection, or holds it
// open when asked to. It accepts at most eight connections in its life.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

class LoopbackTcp {
 public:
  LoopbackTcp(std::string reply, bool read_request, bool hold, const char* address = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(address), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, reply = std::move(reply), read_request, hold] {
      for (int i = 0; i < 8; ++i) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        if (read_request) {
          std::string head;
          boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
          if (!ec) {
            std::lock_guard lock(mu_);
            requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
          }
        }
        if (!reply.empty()) boost::asio::write(socket, boost::asio::buffer(reply), ec);
        if (hold) held_.push_back(std::move(socket));
      }
    });
  }
  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;

  ~LoopbackTcp() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the accept with one last connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string port() const { return std::to_string(port_); }
  // The request heads read so far, each with its blank line.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A loopback port that nothing listens on (taken and given back at once).
  static std::string closedPort() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return std::to_string(acceptor.local_endpoint().port());
  }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

}  // namespace testsupport
