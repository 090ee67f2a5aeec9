#include "app/upstream.hpp"
#include "cli/output.hpp"
#include "support/hostport.hpp"
#include "support/url.hpp"

#include <cstdio>
#include <cstdint>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace app {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// --- target argument ------------------------------------------------------------

std::optional<long long> parseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  long long value = 0;
  const long long lowest = std::numeric_limits<long long>::min();
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const int d = c - '0';
    if (value < (lowest + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == lowest) return std::nullopt;
    value = -value;
  }
  return value;
}

AddTarget parseAddTarget(std::string_view argument) {
  if (startsWith(argument, "/") || startsWith(argument, "./") || startsWith(argument, "../") ||
      startsWith(argument, "~")) {
    return {TargetKind::targetDirectory, "", ""};
  }
  if (parseDecimalInt(argument)) return {TargetKind::targetPort, "", std::string(argument)};
  if (auto hp = support::split_host_port(argument); hp && parseDecimalInt(hp->port)) {
    return {TargetKind::targetHostPort, hp->host, hp->port};
  }
  return {TargetKind::targetDirectory, "", ""};
}

// --- the probe ---------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// A dialled port as the system resolver takes it: an optional sign and
// digits, 0 to 65535; anything else cannot be dialled.
std::optional<std::uint16_t> dialPort(std::string_view port) {
  if (port.empty()) return 0;
  auto value = parseDecimalInt(port);
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Runs one io_context's asynchronous steps against a single deadline.
class DeadlineRun {
 public:
  explicit DeadlineRun(steady::time_point deadline) : deadline_(deadline) {}

  asio::io_context& io() { return io_; }

  // Runs handlers until done is set or the deadline passes. On the deadline
  // cancel() is called and the aborted handlers are run to the end, so that
  // nothing is left pending; returns whether done was set in time.
  template <class Cancel>
  bool wait(const bool& done, Cancel cancel) {
    io_.restart();
    while (!done) {
      if (io_.run_one_until(deadline_) == 0) break;  // deadline, or out of work
    }
    if (done) return true;
    cancel();
    io_.restart();
    io_.run();
    return false;
  }

 private:
  steady::time_point deadline_;
  asio::io_context io_;
};

// Resolves host and connects a socket to the first address that accepts.
bool dial(DeadlineRun& run, tcp::socket& socket, const std::string& host, std::uint16_t port) {
  // An empty host means this machine, as a dialler takes it.
  const std::string name = host.empty() ? std::string("127.0.0.1") : host;
  tcp::resolver resolver(run.io());
  bool done = false;
  boost::system::error_code failure;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service,
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                           failure = ec;
                           endpoints = std::move(results);
                           done = true;
                         });
  if (!run.wait(done, [&] { resolver.cancel(); }) || failure) return false;

  done = false;
  asio::async_connect(socket, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
    failure = ec;
    done = true;
  });
  if (!run.wait(done, [&] {
        boost::system::error_code ignored;
        socket.close(ignored);
      })) {
    return false;
  }
  return !failure;
}

// The end of a response head: the offset just past the blank line, or npos
// while the head is incomplete. Lines may end in CRLF or a bare LF.
std::size_t headEnd(std::string_view buffer) {
  std::size_t line_start = 0;
  while (true) {
    const auto lf = buffer.find('\n', line_start);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buffer.substr(line_start, lf - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && line_start > 0) return lf + 1;
    line_start = lf + 1;
  }
}

constexpr std::size_t maxResponseHead = 1 << 20;
constexpr int maxInformational = 5;

// One GET / over a fresh connection; the status code of the final answer,
// or none when the exchange failed.
std::optional<int> httpStatus(const std::string& host, std::uint16_t port, const std::string& address,
                              std::chrono::milliseconds limit) {
  DeadlineRun run(steady::now() + limit);
  tcp::socket socket(run.io());
  if (!dial(run, socket, host, port)) return std::nullopt;
  if (host.empty()) return std::nullopt;  // a URL without a host names no server to ask

  const std::string request = "GET / HTTP/1.1\r\nHost: " + address +
                              "\r\nUser-Agent: ferrovel\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto cancel = [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  bool done = false;
  boost::system::error_code failure;
  asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& ec, std::size_t) {
    failure = ec;
    done = true;
  });
  if (!run.wait(done, cancel) || failure) return std::nullopt;

  std::string buffer;
  char chunk[4096];
  int informational = 0;
  while (true) {
    const auto end = headEnd(buffer);
    if (end != std::string_view::npos) {
      bool final_response = true;
      auto code = parseResponseHead(std::string_view(buffer).substr(0, end), final_response);
      if (!code) return std::nullopt;
      if (final_response) return code;
      if (++informational > maxInformational) return std::nullopt;
      buffer.erase(0, end);
      continue;
    }
    if (buffer.size() > maxResponseHead) return std::nullopt;
    done = false;
    std::size_t got = 0;
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
      failure = ec;
      got = n;
      done = true;
    });
    if (!run.wait(done, cancel)) return std::nullopt;
    buffer.append(chunk, got);
    if (failure) {
      // The head may be complete just as the peer closes; only then is it usable.
      if (headEnd(buffer) == std::string_view::npos) return std::nullopt;
    }
  }
}

}  // namespace

bool probeURLBuildable(std::string_view host, std::string_view port) {
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  for (char c : host) {
    if (!support::url_host_char(c)) return false;
  }
  return true;
}

std::optional<int> parseResponseHead(std::string_view head, bool& final_response) {
  final_response = true;
  // Split into lines, each without its line end.
  auto nextLine = [&head]() -> std::optional<std::string_view> {
    if (head.empty()) return std::nullopt;
    auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  auto status_line = nextLine();
  if (!status_line) return std::nullopt;
  const auto space = status_line->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view proto = status_line->substr(0, space);
  std::string_view status = status_line->substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view code_text = status.substr(0, status.find(' '));
  if (code_text.size() != 3) return std::nullopt;
  auto code = parseDecimalInt(code_text);
  if (!code || *code < 0) return std::nullopt;
  const bool version_ok = proto == "HTTP/1.1" || proto == "HTTP/1.0" ||
                          (proto.size() == 8 && startsWith(proto, "HTTP/") && isDigit(proto[5]) &&
                           proto[6] == '.' && isDigit(proto[7]));
  if (!version_ok) return std::nullopt;

  bool first = true;
  while (auto line = nextLine()) {
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') {
      if (first) return std::nullopt;  // a continuation with nothing to continue
      continue;
    }
    first = false;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    for (char c : line->substr(0, colon)) {
      const auto u = static_cast<unsigned char>(c);
      const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!token || u >= 0x80) return std::nullopt;
    }
  }
  final_response = !(*code >= 100 && *code <= 199 && *code != 101);
  return static_cast<int>(*code);
}

upstreamResult probeUpstream(const std::string& host, const std::string& port, const ProbeTimes& times) {
  const std::string address = support::join_host_port(host, port);
  const auto port_number = dialPort(port);
  if (!port_number) return {upstreamState::upstreamNoServer, 0};
  {
    DeadlineRun run(steady::now() + times.connect);
    tcp::socket socket(run.io());
    if (!dial(run, socket, host, *port_number)) return {upstreamState::upstreamNoServer, 0};
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  if (!probeURLBuildable(host, port)) return {upstreamState::upstreamReachable, 0};
  auto code = httpStatus(host, *port_number, address, times.exchange);
  if (!code) return {upstreamState::upstreamNotHTTP, 0};
  return {upstreamState::upstreamReachable, *code};
}

// --- words and advice ----------------------------------------------------------------

std::string_view upstreamWireState(upstreamState state) {
  switch (state) {
    case upstreamState::upstreamReachable: return "reachable";
    case upstreamState::upstreamNoServer: return "no_server";
    case upstreamState::upstreamNotHTTP: return "not_http";
  }
  return "reachable";
}

std::string_view upstreamSeverity(const upstreamResult& result) {
  if (result.state == upstreamState::upstreamNoServer) return "NOTICE";
  if (result.state == upstreamState::upstreamNotHTTP || result.code >= 500) return "WARNING";
  if (result.code < 400) return "";
  return "NOTICE";
}

std::string upstreamReport(std::string_view host, std::string_view port, const upstreamResult& result) {
  const std::string address = support::join_host_port(host, port);
  const std::string_view severity = upstreamSeverity(result);
  if (severity.empty()) return fmt::format("  OK: {} is responding (HTTP {}).\n", address, result.code);

  std::string explanation;
  if (result.state == upstreamState::upstreamNoServer) {
    explanation = "Nothing is listening on " + address +
                  " yet.\n"
                  "That's fine if your local server isn't started \xE2\x80\x94 the tunnel is live\n"
                  "and will connect automatically once it is.";
  } else if (result.state == upstreamState::upstreamNotHTTP) {
    explanation = "Something is listening on " + address +
                  ", but it didn't answer as HTTP.\n"
                  "Wrong port or protocol? (e.g. an HTTPS-only or non-web service.)";
  } else if (result.code < 500) {
    explanation = fmt::format(
        "{} returned HTTP {} \xE2\x80\x94 the app is up, but \"/\" returned an error\n"
        "(often fine if it serves other paths).",
        address, result.code);
  } else {
    explanation =
        fmt::format("{} returned HTTP {} \xE2\x80\x94 your local app is returning a server error.", address, result.code);
  }

  std::string out = fmt::format("\n  ***** {} *****\n", severity);
  std::size_t start = 0;
  while (true) {
    const auto lf = explanation.find('\n', start);
    out += "  " + explanation.substr(start, lf == std::string::npos ? std::string::npos : lf - start) + "\n";
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  out += "\n";
  return out;
}

void reportUpstreamResult(std::string_view host, std::string_view port, const upstreamResult& result) {
  const std::string text = upstreamReport(host, port, result);
  cli::writeOut(text);
}

std::string upstreamLabel(const upstreamResult& result) {
  switch (result.state) {
    case upstreamState::upstreamNoServer: return "no server";
    case upstreamState::upstreamNotHTTP: return "not HTTP";
    case upstreamState::upstreamReachable: break;
  }
  return fmt::format("HTTP {}", result.code);
}

std::string upstreamHint(const upstreamResult& result) {
  if (result.state == upstreamState::upstreamNoServer) {
    return "nothing is listening \xE2\x80\x94 is your local server running on that port?";
  }
  if (result.state == upstreamState::upstreamNotHTTP) {
    return "listening but not speaking HTTP \xE2\x80\x94 wrong port, or an HTTPS-only / non-web service?";
  }
  if (result.code >= 500) {
    return fmt::format("HTTP {} \xE2\x80\x94 your local app is returning a server error.", result.code);
  }
  if (result.code < 400) return "";
  return fmt::format(
      "HTTP {} \xE2\x80\x94 app is up, but \"/\" returned an error (often fine if it serves other paths).", result.code);
}

}  // namespace app
