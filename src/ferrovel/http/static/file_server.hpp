#pragma once

// The static web site of a directory tunnel: an HTTP/1.1 server on a free
// loopback port ("127.0.0.1:0") that serves one directory through the
// dot-file hiding file system (dotfile_fs.hpp). The tunnel session treats
// the server's port as its upstream, like any local application.
//
// What it serves: files with a content type from the extension or else from
// the content; a directory's "index.html", or an HTML listing of its visible
// entries; the canonical redirects (a directory path gains its trailing
// slash, a file path loses it, ".../index.html" goes to "./"); single and
// multiple byte ranges; If-Match / If-Unmodified-Since / If-None-Match /
// If-Modified-Since / If-Range on the file's modification time (no ETag).
// What it refuses, always as 404 Not Found: hidden dot-files, missing files,
// encoded slashes or backslashes in the path, anything whose real location
// (after following symbolic links) is outside the served directory.
//
// Connections are served by the HTTP/1.1 server connection every HTTP server
// of the process uses (http/server_connection.hpp): keep-alive, one strand
// per connection, request header and body limits, an idle time-out while
// waiting for a request or its body and a time-out on each write; no
// clean-path redirect (the path is cleaned when the file is opened).
// Blocking file reads run on the connection's strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace ferrovel {

struct FileServerSettings {
  // Longest wait for the next request's header to arrive in full (also the
  // keep-alive idle time between requests).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // Longest time one write of a response may make no progress.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // Limits on one request: header bytes (431 past it) and body bytes, which
  // are read and discarded (413 past it).
  std::uint32_t header_limit = 64 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  // Connections served at once; more are accepted and closed at once.
  std::size_t max_connections = 4096;
};

class FileServer {
 public:
  // Opens a listener on 127.0.0.1:0 and starts accepting on `ex` (the
  // data-plane io_context's executor; each connection gets its own strand).
  // `dir` is the directory to serve; a relative one is taken relative to the
  // working directory now. A missing directory is not an error: every
  // request then answers 404. The error is the listener's failure text.
  static std::expected<std::unique_ptr<FileServer>, std::string> start(boost::asio::any_io_executor ex,
                                                                       std::string dir,
                                                                       FileServerSettings settings = {});

  // The port the listener is bound to on 127.0.0.1.
  std::uint16_t port() const;

  // Stops accepting and closes every open connection. Returns at once
  // (safe from any thread, also from a handler on the io_context); the
  // connections' handlers end on their own strands. Idempotent.
  void stop();

  // Waits until the listener and every connection have ended after stop(),
  // at most `timeout`. Returns whether they all have. Must not be called
  // from a thread that the io_context needs to make progress.
  bool wait_stopped(std::chrono::steady_clock::duration timeout);

  // Stops (without waiting).
  ~FileServer();

  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  struct State;

 private:
  explicit FileServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ferrovel
