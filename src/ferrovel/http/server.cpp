/*
 * Holds what serving needs whatever the protocol: ending a connection from outside, the clean-path
 * redirect, and small pieces of an answer such as its date and reason phrase. A stopper's stop and
 * attach may come in either order; whichever is second runs the end function.
 */
#include "ferrovel/http/server.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "ferrovel/http/content_type.hpp"
#include "support/path.hpp"

namespace ferrovel::http {

void ConnectionStopper::stop() {
  // Running on the connection's executor lets stopped_ and end_ go without a lock; the captured
  // self keeps the stopper alive until then.
  boost::asio::dispatch(ex_, [self = shared_from_this()] {
    if (self->stopped_) return;
    self->stopped_ = true;
    if (self->end_) self->end_();
  });
}

std::function<void()> ConnectionStopper::attach(std::function<void()> end) {
  // After the swap, `end` holds the previous function, which the caller gets back.
  std::swap(end_, end);
  if (stopped_ && end_) end_();
  return end;
}

std::optional<std::string> cleanPathRedirect(const Request& r) {
  if (r.method == "CONNECT" || !r.hasUrl()) return std::nullopt;
  std::string path(r.escapedPath());
  // Taken before the slash is added, so an empty path differs from "/" and is redirected there.
  std::string orig = path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // The lexical clean, with the trailing slash of the request kept (as
  // Go's net/http does).
  auto cleaned = support::clean_path(path);
  // For "/a//b/?x=1" the clean path "/a/b" regains its slash, differs from the original and
  // becomes "/a/b/?x=1".
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  if (cleaned == orig) return std::nullopt;
  if (!r.rawQuery().empty()) cleaned += "?" + std::string(r.rawQuery());
  return cleaned;
}

awaitable<void> replyText(ResponseWriter& w, int status, std::string_view body) {
  const error_code ec = co_await w.writeHeader(status);
  if (!ec && !body.empty()) co_await w.write(boost::asio::buffer(body.data(), body.size()));
}

std::string httpDateNow() {
  using namespace std::chrono;
  static std::mutex mu;
  static sys_seconds cachedAt{};
  static std::string cached;
  const auto now = floor<seconds>(system_clock::now());
  // The cache is shared by all threads; the returned copy is made while the lock is still held.
  std::lock_guard lock(mu);
  if (now != cachedAt) {
    cachedAt = now;
    // "Mon, 02 Jan 2006 15:04:05 GMT": English names whatever the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Whole days give the date, and the remainder gives the time of day. Weekdays count from 0 for
    // Sunday, but months from 1, hence the minus one below.
    const auto days = floor<std::chrono::days>(now);
    const year_month_day ymd{days};
    const hh_mm_ss hms{now - days};
    cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{days}.c_encoding()],
                         static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                         static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                         hms.seconds().count());
  }
  return cached;
}

std::string sniffContentType(std::string_view firstBytes) {
  return detectContentType(firstBytes.substr(0, kSniffLen));
}

std::string_view reasonPhrase(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast's placeholder for unknown codes must not pass as a phrase.
  if (s == "<unknown-status>") return {};
  return {s.data(), s.size()};
}

}  // namespace ferrovel::http
