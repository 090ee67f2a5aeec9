#include "ferrovel/core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ferrovel/core/dns.hpp"
#include "platform/platform.hpp"
#include "support/duration.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace ferrovel {

namespace {

// curl_global_init must run once before any other call, from one thread.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env(const char* name) {
  // The variable's UTF-8 text (on Windows getenv would give the ANSI code
  // page's, which cannot name every path); empty counts as unset.
  auto v = platform::get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  const HttpSettings* settings = nullptr;
  const HttpCallbacks* callbacks = nullptr;
  HttpResponse response;
  Headers pending;      // headers of the reply being received
  int pending_status = 0;
  bool head_done = false;     // the final reply's head was delivered
  bool head_declined = false; // on_head asked not to read the body
  bool body_stopped = false;  // on_body asked to stop
  // With a process-wide DNS server: the transfer, and where the hosts that
  // redirects lead to are reached (CURLOPT_CONNECT_TO), since libcurl would
  // look those names up with the system's resolver.
  CURL* easy = nullptr;
  bool route_redirects = false;
  std::vector<std::string> connect_to;
  Slist connect_to_list;
  std::string dns_error;  // a redirect's host could not be looked up
};

// Sends the next hop of a redirect to the address the DNS server gives for
// its host. False (the transfer ends) when the lookup fails.
bool route_redirect(Transfer* t, std::string_view location) {
  char* current = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
  CURLU* u = curl_url();
  std::string next;
  if (current != nullptr && curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, std::string(location).c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) next = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  if (next.empty()) return true;  // curl refuses it itself
  auto entry = dns::curlResolveEntry(next);
  if (!entry) {
    t->dns_error = "dial tcp: " + entry.error();
    return false;
  }
  if (!*entry) return true;  // an IP literal
  // "host:port:addr,addr" becomes "host:port:addr:port" (the first address).
  const std::string& e = **entry;
  const auto c1 = e.find(':');
  const auto c2 = e.find(':', c1 + 1);
  const std::string hostPort = e.substr(0, c2);
  std::string addr = e.substr(c2 + 1);
  addr = addr.substr(0, addr.find(','));
  t->connect_to.push_back(hostPort + ":" + addr + ":" + e.substr(c1 + 1, c2 - c1 - 1));
  curl_slist* list = nullptr;
  for (const auto& line : t->connect_to) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(t->easy, CURLOPT_CONNECT_TO, list);
  t->connect_to_list.reset(list);
  return true;
}

// The proxy libcurl will use for url as it reads the environment (with
// HTTP_PROXY, which this client adds), as a URL with its port; none when
// there is none.
std::optional<std::string> proxy_url_for(const std::string& url) {
  std::optional<std::string> p;
  if (url.starts_with("https://")) {
    p = env("https_proxy");
    if (!p) p = env("HTTPS_PROXY");
  } else {
    p = env("http_proxy");
    if (!p) p = env("HTTP_PROXY");
  }
  if (!p) p = env("all_proxy");
  if (!p) p = env("ALL_PROXY");
  if (!p) return std::nullopt;
  std::string proxy = p->find("://") == std::string::npos ? "http://" + *p : *p;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* port = nullptr;
    // libcurl's default proxy port.
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_NO_PORT) curl_url_set(u, CURLUPART_PORT, "1080", 0);
    curl_free(port);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) proxy = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return proxy;
}

int parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->pending.clear();
    t->pending_status = parse_status_line(line);
    return len;
  }
  std::string_view content = support::trim_http_space(line);
  if (!content.empty()) {
    auto colon = content.find(':');
    if (colon != std::string_view::npos)
      t->pending.emplace_back(std::string(support::trim_http_space(content.substr(0, colon))),
                              std::string(support::trim_http_space(content.substr(colon + 1))));
    return len;
  }
  // End of one reply's head. Interim replies (1xx) and redirects that curl
  // is about to follow are not the final reply.
  const int status = t->pending_status;
  if (status >= 100 && status < 200) return len;
  if (t->settings->follow_redirects && is_redirect(status)) {
    bool has_location = std::any_of(t->pending.begin(), t->pending.end(),
                                    [](const auto& h) { return support::iequals_ascii(h.first, "Location"); });
    if (has_location) {
      if (t->route_redirects) {
        auto it = std::find_if(t->pending.begin(), t->pending.end(),
                               [](const auto& h) { return support::iequals_ascii(h.first, "Location"); });
        if (!route_redirect(t, it->second)) return 0;
      }
      return len;
    }
  }
  t->head_done = true;
  t->response.status = status;
  t->response.headers = std::move(t->pending);
  t->pending.clear();
  if (t->callbacks->on_head && !t->callbacks->on_head(t->response)) {
    t->head_declined = true;
    return 0;  // ends the transfer; the body is never read
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->callbacks->on_body) {
    if (!t->callbacks->on_body(std::string_view(data, len))) {
      t->body_stopped = true;
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (support::iequals_ascii(k, name)) return v;
  return {};
}

HttpSettings settingsFor(HttpProfile profile) {
  using std::chrono::milliseconds;
  HttpSettings s;
  switch (profile) {
    case HttpProfile::daemon:
      s.timeout = milliseconds(30000);
      s.follow_redirects = false;
      break;
    case HttpProfile::event_stream:
      s.timeout = milliseconds(0);
      s.follow_redirects = true;
      break;
    case HttpProfile::command_line:
      s.timeout = milliseconds(30000);
      s.follow_redirects = true;
      break;
    case HttpProfile::version_check:
      s.timeout = milliseconds(5000);
      s.connect_timeout = milliseconds(5000);
      s.follow_redirects = true;
      break;
  }
  return s;
}

std::string goMethodName(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Per-client shared state: a DNS and TLS-session cache shared by all
// transfers (under locks), and a pool of multi handles. Each multi handle
// owns a connection cache; a transfer borrows one for its whole run, so a
// connection is only ever used by one thread at a time while sequential
// requests of a client still find their previous connection alive.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURLM*> idle;
  std::atomic<std::uint64_t> connections{0};
  static constexpr std::size_t kMaxIdle = 4;

  Shared() {
    global_init();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  CURLM* borrow() {
    {
      std::lock_guard g(pool_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give_back(CURLM* m) {
    {
      std::lock_guard g(pool_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(settings), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return shared_->connections.load(); }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, const Context* ctx,
                                                         const HttpCallbacks& callbacks) {
  const std::string prefix = goMethodName(request.method) + " \"" + request.url + "\": ";
  auto fail = [&](HttpError::Kind kind, std::string what, bool after_head) {
    return std::unexpected(HttpError{kind, prefix + what, what, after_head});
  };

  if (ctx && ctx->cancelled()) return fail(HttpError::Kind::cancelled, "context canceled", false);
  const auto started = std::chrono::steady_clock::now();
  // A line break in a header would end it and start another: such a request
  // is never sent.
  for (const auto& [k, v] : request.headers) {
    auto breaks = [](const std::string& t) { return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
    if (breaks(k)) return fail(HttpError::Kind::invalid, "net/http: invalid header field name " + support::quote(k), false);
    if (breaks(v)) return fail(HttpError::Kind::invalid, "net/http: invalid header field value for " + support::quote(k), false);
  }

  Easy easy(curl_easy_init());
  if (!easy) return fail(HttpError::Kind::invalid, "cannot create transfer", false);
  CURL* e = easy.get();

  // The URL is checked first so that a malformed one is a build error, not a
  // transport error.
  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return fail(HttpError::Kind::invalid, curl_url_strerror(uc), false);
  }

  Transfer t;
  t.settings = &settings_;
  t.callbacks = &callbacks;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // With a process-wide DNS server, libcurl (which resolves with threads of
  // its own) is handed the addresses that server gave.
  // So are the proxy's name and those of the hosts that redirects lead to.
  Slist resolveList;
  {
    auto entry = dns::curlResolveEntry(request.url);
    if (!entry) return fail(HttpError::Kind::transport, "dial tcp: " + entry.error(), false);
    if (*entry) resolveList.reset(curl_slist_append(resolveList.release(), (*entry)->c_str()));
    if (dns::installedServer()) {
      if (auto proxy = proxy_url_for(request.url)) {
        auto proxyEntry = dns::curlResolveEntry(*proxy);
        // With no_proxy set the proxy may not apply to this host at all;
        // without it a proxy that cannot be found fails the request.
        if (!proxyEntry && !env("no_proxy") && !env("NO_PROXY"))
          return fail(HttpError::Kind::transport, "proxyconnect tcp: dial tcp: " + proxyEntry.error(), false);
        if (proxyEntry && *proxyEntry) resolveList.reset(curl_slist_append(resolveList.release(), (*proxyEntry)->c_str()));
      }
      t.easy = e;
      t.route_redirects = settings_.follow_redirects;
    }
    if (resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.get());
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (shared_->share) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

  if (settings_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  // curl judges a stall by its recent average rate: it notices it a few
  // seconds after the last byte plus the stall time.
  if (settings_.stall_timeout.count() > 0) {
    const long seconds = std::max(1L, static_cast<long>((settings_.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (settings_.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }

  // Trust: the system's roots, replaced by SSL_CERT_FILE / SSL_CERT_DIR when
  // they are set (the rule OpenSSL and Go follow).
  const auto cert_file = env("SSL_CERT_FILE");
  const auto cert_dir = env("SSL_CERT_DIR");
  if (cert_file) curl_easy_setopt(e, CURLOPT_CAINFO, cert_file->c_str());
  if (cert_dir) curl_easy_setopt(e, CURLOPT_CAPATH, cert_dir->c_str());
#ifdef _WIN32
  // The system's roots are the ROOT certificate store. libcurl's built-in
  // bundle locations are paths of the build machine that any local user
  // could create on Windows, so they are never read.
  if (!cert_file && !cert_dir) {
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    if (!cert_file) curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    if (!cert_dir) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
#endif

  // Proxies: curl reads http_proxy, https_proxy, all_proxy and no_proxy by
  // itself; the upper-case HTTP_PROXY is honoured as well, as Go does.
  if (request.url.starts_with("http://") && !env("http_proxy")) {
    if (auto p = env("HTTP_PROXY")) curl_easy_setopt(e, CURLOPT_PROXY, p->c_str());
  }

  // Method and body.
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (!request.body.empty()) curl_easy_setopt(e, CURLOPT_POST, 1L);
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  }

  Slist headers;
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (support::iequals_ascii(k, "Content-Type")) has_content_type = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // curl adds a form Content-Type to POST bodies and "Expect: 100-continue"
  // to large ones; the request carries only the headers it was given.
  if (!has_content_type && request.method != "GET") list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  // No "Accept" unless the caller sets one (curl would add "*/*").
  bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return support::iequals_ascii(h.first, "Accept"); });
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  headers.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // Run the transfer on a borrowed multi handle so that cancellation can wake
  // the wait at once.
  CURLM* multi = shared_->borrow();
  if (!multi) return fail(HttpError::Kind::invalid, "cannot create transfer", false);
  curl_multi_add_handle(multi, e);

  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    Context::Registration wake;
    if (ctx) wake = ctx->on_cancel([multi] { curl_multi_wakeup(multi); });
    const int poll_ms = static_cast<int>(std::max<long long>(1, settings_.cancel_poll.count()));
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      if (running == 0) break;
      if (ctx && ctx->cancelled()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    }
    // `wake` ends here, before the handle can be given to another transfer.
  }
  if (!cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  shared_->connections += static_cast<std::uint64_t>(std::max(0L, connects));
  curl_multi_remove_handle(multi, e);
  shared_->give_back(multi);

  if (cancelled) return fail(HttpError::Kind::cancelled, "context canceled", t.head_done);
  if (t.head_declined) return std::move(t.response);
  if (t.body_stopped) return fail(HttpError::Kind::stopped, "stopped", true);
  if (!t.dns_error.empty()) return fail(HttpError::Kind::transport, t.dns_error, false);
  if (result != CURLE_OK) {
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (result == CURLE_OPERATION_TIMEDOUT && settings_.stall_timeout.count() > 0 &&
        (settings_.timeout.count() == 0 || elapsed < settings_.timeout)) {
      const auto seconds = std::chrono::seconds(
          std::max<long long>(1, (settings_.stall_timeout.count() + 999) / 1000));
      return fail(HttpError::Kind::transport, "stalled: no data for " + support::format_duration(seconds),
                  t.head_done);
    }
    // curl refuses a reply head beyond its size limits with its
    // out-of-memory code; say what it was.
    if (result == CURLE_OUT_OF_MEMORY && !t.head_done) what = "server response header too large";
    if (result == CURLE_OPERATION_TIMEDOUT)
      what += t.head_done ? " (Client.Timeout exceeded while reading body)"
                          : " (Client.Timeout exceeded while awaiting headers)";
    return fail(HttpError::Kind::transport, what, t.head_done);
  }
  if (!t.head_done) {
    // No reply head was recognised (for example a redirect loop curl stopped
    // following); report what curl saw.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
    t.response.headers = std::move(t.pending);
  }
  return std::move(t.response);
}

}  // namespace ferrovel
