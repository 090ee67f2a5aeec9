/*
 * Resolves names either through c-ares against the installed server or through Asio's resolver.
 * installDnsServer() stores the server under mu, and the other functions look there to choose
 * their path. lookupHost() is the blocking core: it drives one c-ares channel with select until
 * onAddrinfo has filled the Query. resolveAsync() runs it on the LookupThreads pool and posts the
 * outcome to the caller's executor; curlResolveEntry() calls it directly and formats the addresses
 * for libcurl. At exit the abandoned flag cuts running lookups short.
 */
#include "ferrovel/core/dns.hpp"

#include <ares.h>
#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ferrovel::dns {

namespace asio = boost::asio;

namespace {

struct Installed {
  std::string address;  // "server:53"
  std::chrono::nanoseconds timeout;
};

// Guards installed. It is held just to copy or replace the value, never across a lookup.
std::mutex mu;
std::optional<Installed> installed;

// ares_library_init must not run concurrently with itself or other c-ares calls, hence the
// once_flag. Channels are opened only after an install, so it has run by then.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Set at exit: lookups still under way give up.
std::atomic<bool> abandoned{false};

// Lookups through the installed server block (c-ares driven by select), so
// the asynchronous ones run on a few threads of their own: at most that many
// at once, the others wait their turn. At exit the lookups under way are
// abandoned (they fail at once) and the threads are joined.
class LookupThreads {
 public:
  static LookupThreads& instance() {
    static LookupThreads threads;
    return threads;
  }
  // The flag comes first: join() waits for queued lookups too, and each would otherwise run until
  // its answer or time limit.
  ~LookupThreads() {
    abandoned = true;
    pool_.join();
  }
  template <class F>
  void run(F&& f) {
    asio::post(pool_, std::forward<F>(f));
  }

 private:
  LookupThreads() = default;
  asio::thread_pool pool_{4};
};

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs;
};

void onAddrinfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* result) {
  auto* q = static_cast<Query*>(arg);
  // Set on failure as well, since the loop in lookupHost() waits for it.
  q->done = true;
  q->status = status;
  if (result == nullptr) return;
  for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      q->addrs.emplace_back(asio::ip::address_v4(b));
    } else if (n->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      q->addrs.emplace_back(asio::ip::address_v6(b));
    }
  }
  // The result belongs to the callback; c-ares does not free it.
  ares_freeaddrinfo(result);
}

std::string reason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA: return "no such host";
    case ARES_ETIMEOUT: return "i/o timeout";
    case ARES_ECONNREFUSED: return "connection refused";
    default: return ares_strerror(status);
  }
}

}  // namespace

void installDnsServer(const std::string& server, std::chrono::nanoseconds timeout) {
  initOnce();
  std::lock_guard lock(mu);
  installed = Installed{server + ":53", timeout};
}

std::optional<std::string> installedServer() {
  std::lock_guard lock(mu);
  if (!installed) return std::nullopt;
  return installed->address;
}

std::expected<std::vector<asio::ip::address>, std::string> lookupHost(const std::string& host) {
  boost::system::error_code ec;
  // Tried first, so a literal address works with no server installed and sends no query.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<asio::ip::address>{literal};
  std::optional<Installed> server;
  {
    std::lock_guard lock(mu);
    server = installed;
  }
  if (!server) return std::unexpected("no DNS server installed");
  const std::string prefix = "lookup " + host + " on " + server->address + ": ";

  ares_channel channel = nullptr;
  ares_options opts{};
  const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(server->timeout).count());
  opts.timeout = timeoutMs;
  opts.tries = 1;
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // Hosts files and search domains stay out of it: the server answers alone.
  char lookups[] = "b";
  opts.lookups = lookups;
  if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS) !=
      ARES_SUCCESS)
    return std::unexpected(prefix + "cannot start the resolver");
  struct Destroy {
    ares_channel c;
    ~Destroy() { ares_destroy(c); }
  } destroy{channel};
  if (ares_set_servers_ports_csv(channel, server->address.c_str()) != ARES_SUCCESS)
    return std::unexpected(prefix + "bad DNS server address");

  Query q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // May call onAddrinfo before it returns, which is why the loop tests done first.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAddrinfo, &q);
  // A backstop over c-ares's own timeout: with the default 10 s it falls at 20 s.
  const auto deadline = std::chrono::steady_clock::now() + server->timeout * 2;
  while (!q.done) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(channel, &readers, &writers);
    // Caps each select at 200000 microseconds, so the deadline and the abandoned flag are looked
    // at about every 0.2 s even when no packet arrives.
    timeval maxTv{0, 200000}, tv{};
    timeval* tvp = ares_timeout(channel, &maxTv, &tv);
    if (nfds == 0 && q.done) break;
    ::select(nfds, &readers, &writers, nullptr, tvp);
    ares_process(channel, &readers, &writers);
    if (std::chrono::steady_clock::now() > deadline || abandoned.load()) {
      // Calls onAddrinfo with a cancelled status before returning, so q.status holds an error
      // below; a query that finished in this same round keeps its result.
      ares_cancel(channel);
      break;
    }
  }
  if (q.status != ARES_SUCCESS) return std::unexpected(prefix + reason(q.status));
  // An answer without usable addresses counts as a missing name, so callers get at least one
  // address on success.
  if (q.addrs.empty()) return std::unexpected(prefix + "no such host");
  return q.addrs;
}

void resolveAsync(asio::any_io_executor ex, const std::string& host, std::uint16_t port,
                  std::function<void(std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>)> handler) {
  using Result = std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>;
  if (!installedServer()) {
    // Captured by its own handler, because destroying the resolver would cancel the lookup.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    resolver->async_resolve(host, std::to_string(port),
                            [resolver, handler = std::move(handler), host](boost::system::error_code ec,
                                                                           asio::ip::tcp::resolver::results_type r) {
                              if (ec) {
                                std::string m = ec.message();
                                if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
                                handler(Result(std::unexpect, "lookup " + host + ": " + m));
                                return;
                              }
                              std::vector<asio::ip::tcp::endpoint> eps;
                              for (const auto& e : r) eps.push_back(e.endpoint());
                              handler(Result(std::move(eps)));
                            });
    return;
  }
  // The handler's executor counts the lookup as work under way, so its
  // io_context keeps running until the handler has run.
  auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  LookupThreads::instance().run([work, host, port, handler = std::move(handler)]() mutable {
    auto addrs = lookupHost(host);
    Result result = addrs ? Result(std::in_place) : Result(std::unexpect, addrs.error());
    if (addrs)
      for (const auto& a : *addrs) result->emplace_back(a, port);
    // Back to ex: the handler must not run on a lookup thread.
    asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable { handler(std::move(result)); });
  });
}

// Blocks for the whole lookup. A URL that cannot be parsed gives no entry rather than an error;
// only a failed lookup is an error.
std::expected<std::optional<std::string>, std::string> curlResolveEntry(const std::string& url) {
  if (!installedServer()) return std::optional<std::string>{};
  CURLU* u = curl_url();
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_{u};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::optional<std::string>{};
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::optional<std::string>{};
  // Fills in the scheme's default when the URL names no port: 80 for http, 443 for https.
  curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::string h = host;
  std::string p = port != nullptr ? port : "443";
  curl_free(host);
  curl_free(port);
  // A bracketed IPv6 literal, which make_address below would not recognise with its brackets.
  if (!h.empty() && h.front() == '[') return std::optional<std::string>{};
  boost::system::error_code ec;
  (void)asio::ip::make_address(h, ec);
  if (!ec) return std::optional<std::string>{};
  auto addrs = lookupHost(h);
  if (!addrs) return std::unexpected(addrs.error());
  std::string entry = h + ":" + p + ":";
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    if (i) entry += ",";
    const auto& a = (*addrs)[i];
    // IPv6 goes in brackets to set its colons apart: host h on port 443 with an IPv4 address A and
    // an IPv6 address B gives h:443:A,[B].
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  return std::optional<std::string>{entry};
}

}  // namespace ferrovel::dns
