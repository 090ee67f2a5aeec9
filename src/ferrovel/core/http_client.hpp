#pragma once

// The HTTP client of the control plane, on libcurl.
//
// One HttpClient is shared by every task that talks to the control server; it
// is safe for concurrent use and reuses connections between its requests
// (one connection cache, DNS cache and TLS session cache per client). Proxies
// come from the standard environment variables, trust from the system's roots
// (SSL_CERT_FILE / SSL_CERT_DIR replace the default file / directory when
// set). A transfer bound to a Context ends within a fraction of a second of
// its cancellation. Every reply body is owned by the returned value or handed
// to the caller's callback; nothing is left open on any path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferrovel/core/context.hpp"

namespace ferrovel {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is (no Content-Type is added)
};

struct HttpResponse {
  int status = 0;
  Headers headers;   // of the final reply, in arrival order
  std::string body;  // empty when the body was streamed or not read

  // The first value of the header (name compared without regard to case);
  // empty when absent.
  std::string header(std::string_view name) const;
};

// Settings of one client. Zero durations mean "no limit".
struct HttpSettings {
  std::chrono::milliseconds timeout{0};          // whole exchange, body included
  std::chrono::milliseconds connect_timeout{30000};
  bool follow_redirects = false;  // false: a 3xx reply is itself the result
  long max_redirects = 10;
  // How often a transfer that sees no traffic wakes up to check its Context
  // (cancellation also wakes it at once; this is the fallback).
  std::chrono::milliseconds cancel_poll{100};
};

// The four kinds of request the program makes.
enum class HttpProfile {
  daemon,         // registration, tunnel list, server key: 30 s, no redirects
  event_stream,   // no overall time-out, up to 10 redirects, cancellable
  command_line,   // 30 s, up to 10 redirects
  version_check,  // 5 s, up to 10 redirects
};

HttpSettings settingsFor(HttpProfile profile);

struct HttpError {
  enum class Kind {
    transport,  // no connection, time-out, TLS failure, broken transfer
    cancelled,  // the Context was cancelled
    stopped,    // a callback asked to stop
    invalid,    // the request could not be built (bad URL, ...)
  };
  Kind kind = Kind::transport;
  // Go-like text: `Get "URL": what went wrong`.
  std::string message;
  // What went wrong alone (the text after the method and URL), the way a
  // failed read of a reply body reads: "context canceled", ...
  std::string reason;
  // Whether the reply's status and headers had arrived before the failure.
  bool after_head = false;
};

// Optional hooks for one transfer.
struct HttpCallbacks {
  // Called once, when the final reply's status and headers have arrived.
  // Returning false ends the transfer without reading the body; send() then
  // returns the response (with an empty body) rather than an error.
  std::function<bool(const HttpResponse& head)> on_head;
  // When set, the body is handed over piece by piece as it arrives instead
  // of being collected in HttpResponse::body. Returning false stops the
  // transfer: send() returns HttpError::Kind::stopped with after_head set.
  std::function<bool(std::string_view chunk)> on_body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  explicit HttpClient(HttpProfile profile) : HttpClient(settingsFor(profile)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return settings_; }

  // Performs one request. ctx, when given, cancels the transfer (at any
  // stage, body included). Errors: HttpError (see Kind). A non-2xx status
  // is not an error here.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const Context* ctx = nullptr,
                                              const HttpCallbacks& callbacks = {});

  // Number of new connections this client has opened so far (for tests and
  // diagnostics of connection reuse).
  std::uint64_t connections_opened() const;

 private:
  struct Shared;
  HttpSettings settings_;
  std::unique_ptr<Shared> shared_;
};

// Go's net/http spelling of a method in error texts ("Get", "Post", ...).
std::string goMethodName(std::string_view method);

}  // namespace ferrovel
