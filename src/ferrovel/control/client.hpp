#pragma once

// The object of a running client: registration with the control server, the
// run loop with its event stream, the reconciliation of the tunnel workers
// with the server's tunnel list, and the tunnel sessions the workers run
// (host-key trust, BoreTunnel).

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrovel/control/config.hpp"
#include "ferrovel/core/context.hpp"
#include "ferrovel/core/error.hpp"
#include "ferrovel/transport/host_keys.hpp"
#include "ferrovel/core/http_client.hpp"
#include "ferrovel/http/server.hpp"
#include "ferrovel/control/tunnel.hpp"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace ferrovel {

namespace ssh {
class Channel;
}
namespace tls {
// A visitor's TLS stream over its forwarded channel (ferrovel/tls/server.hpp).
using TlsChannel = boost::asio::ssl::stream<ssh::Channel>;
}  // namespace tls
struct CertConfig;  // ferrovel/tls/cert_config.hpp

// Every time constant of the control plane, so that tests can run the logic
// with short times. The defaults are the product's.
struct ClientTimings {
  std::chrono::nanoseconds backoffStart = std::chrono::seconds(5);
  std::chrono::nanoseconds backoffMax = std::chrono::seconds(120);
  // Periodic reconcile: base plus a uniform extra in [0, jitter).
  std::chrono::nanoseconds reconcileBase = std::chrono::seconds(30);
  std::chrono::nanoseconds reconcileJitter = std::chrono::seconds(10);
  // A session that lasted longer than this resets the worker's back-off.
  std::chrono::nanoseconds longSession = std::chrono::seconds(60);
  std::chrono::nanoseconds teardownBound = std::chrono::seconds(3);
};

// Stack of a tunnel worker thread: it only waits on its session (the data
// plane does the work), so a small one lets thousands of tunnels run.
inline constexpr std::size_t workerStackBytes = 256 * 1024;

// Outcome of one event-stream connection.
enum class SseOutcome {
  notEstablished = 0,  // request/transport error or an unexpected status
  ended = 1,           // established, then closed or broken
  removed = 2,         // the server says this client is unknown or removed
};

// The HTTPS server of the "client" mode (see Client::httpsServer).
using HttpsServer = std::function<void(std::unique_ptr<tls::TlsChannel> stream, std::string protocol,
                                       const Tunnel& tunnel, std::string targetHost, std::int64_t targetPort,
                                       http::ServeHooks hooks)>;

// Runs one session of a tunnel; returns when it ends: success when the
// context was cancelled, else the error.
using SessionFunc = std::function<std::expected<void, Error>(const Context& ctx, Tunnel tunnel)>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- control plane -------------------------------------------------------
  std::shared_ptr<HttpClient> httpClient;  // daemon profile: 30 s, no redirects
  std::chrono::nanoseconds registerBackoff{0};  // zero: timings.backoffStart
  std::map<std::string, Tunnel> tunnels;   // run-loop task only
  std::string previousEtag;                // run-loop task only
  std::string server;
  std::string token;
  std::string clientName;
  std::string version;
  std::map<std::string, std::function<void()>> cancelFuncs;
  std::shared_ptr<std::mutex> cancelFuncsMutex = std::make_shared<std::mutex>();
  // The certificate manager and TLS server settings of client-side TLS,
  // shared by every tunnel.
  std::shared_ptr<CertConfig> certConfig;
  // The HTTP server of the "client" mode: takes a visitor's TLS stream after
  // its handshake with the negotiated protocol ("h2", or empty for HTTP/1.1),
  // the tunnel record and the target. Empty: such visitors are closed.
  HttpsServer httpsServer;
  bool behindProxy = false;

  // --- settings for tests ----------------------------------------------------
  ClientTimings timings;
  // Settings of the event stream's client (a fresh one per connection).
  HttpSettings sseSettings = settingsFor(HttpProfile::event_stream);
  // The session a tunnel worker runs; empty means BoreTunnel.
  SessionFunc session;

  // --- transport (host-key trust, sessions) ---------------------------------
  // Trusted host keys (host string to key), guarded by hostKeysMutex.
  HostKeyMap knownHostKeys;
  std::shared_ptr<std::mutex> hostKeysMutex = std::make_shared<std::mutex>();
  // How the published server key is fetched (a plain GET, 30 s, no
  // redirects); construction wires it to httpClient.
  ServerKeyGetter serverKeyGetter;

  // Time limits of a tunnel session; tests shorten them.
  struct SessionTimes {
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
    std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
    std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(60);
    std::chrono::nanoseconds keepAliveTimeout = std::chrono::seconds(15);
    // A relay whose target takes none of the visitor's bytes for this long
    // is ended.
    std::chrono::nanoseconds stalledTarget = std::chrono::seconds(60);
  };
  SessionTimes sessionTimes;

  // The trust decision on a tunnel server's host key; hostName is the dial
  // address ("host:port"). Success when the key is trusted, else the refusal.
  // A re-fetch of the published key gives up when ctx is cancelled.
  std::expected<void, Error> hostKeyCallback(const std::string& hostName, const std::string& remoteAddr,
                                             const PublicKey& key, const Context& ctx = Context::background());
  std::optional<PublicKey> expectedHostKey(const HostKeyMap& keys, const std::string& hostName) const;

  // Runs one session of a tunnel; returns when the connection is lost (an
  // error) or the context is cancelled (no error).
  std::expected<void, Error> BoreTunnel(const Context& ctx, Tunnel tunnel);

  // --- operations -------------------------------------------------------------
  // The control server's base URL for the configured server text.
  std::string baseURL() const;
  // Adds "Authorization: bearer TOKEN" (token set) and "X-Client-Version"
  // (version set).
  void setCommonHeaders(HttpRequest& request) const;

  // One registration attempt. Errors of the kind errRegisterTransient
  // (transport failure, 5xx, 429) or permanent ones (401, other statuses,
  // bad URL).
  std::expected<void, Error> registerClient();
  // Registers, retrying transient failures with the back-off. Returns the
  // first permanent error, or "context canceled" when ctx is cancelled while
  // waiting.
  std::expected<void, Error> registerWithRetry(const Context& ctx);

  // The body of a running client. Returns success when ctx is cancelled
  // while the loop waits; the registration's error; or the removal error.
  std::expected<void, Error> Run(const Context& ctx);

  // One event-stream connection; puts entries on the trigger (see Run).
  struct Trigger;
  SseOutcome connectSSE(const Context& ctx, Trigger& trigger);

  // Fetches the tunnel list and applies it when its ETag changed.
  std::expected<void, Error> FetchAndSyncTunnels(const Context& ctx);
  // Starts, restarts and stops workers so that they match `desired`.
  void SyncTunnels(const Context& ctx, const std::map<std::string, Tunnel>& desired);

  // The next periodic reconcile interval: base + uniform [0, jitter).
  std::chrono::nanoseconds reconcileInterval();

  // Number of tunnel workers still running (for tests and diagnostics).
  int runningWorkers() const { return workers_->count.load(); }
  // Waits until no worker is running or the timeout passes; true when none is.
  bool waitWorkers(std::chrono::nanoseconds timeout) const;

  // The reconcile trigger (capacity one) and the removal signal shared by the
  // run loop and the event-stream task.
  struct Trigger {
    std::atomic<bool> pending{false};
    std::atomic<bool> removed{false};
    Context wake;  // notified after every change
    explicit Trigger(Context w) : wake(std::move(w)) {}
    // Puts an entry without waiting; dropped when one is already waiting.
    void put() {
      pending.store(true);
      wake.notify();
    }
    bool take() { return pending.exchange(false); }
    void closeRemoved() {
      removed.store(true);
      wake.notify();
    }
  };

  // Event-stream task body (runs until removal or cancellation).
  void eventStreamTask(const Context& ctx, Trigger& trigger);

 private:
  void startWorker(const Context& runCtx, const std::string& key, const Tunnel& tunnel);
  void launchWorker(const Context& workerCtx, const Tunnel& tunnel, std::chrono::nanoseconds retryDelay);
  // Starts the workers whose retry is due; the next retry's time, if any.
  std::optional<std::chrono::steady_clock::time_point> retryPendingWorkers();

  // Workers that could not start (no thread to spare), waiting for a retry.
  struct PendingStart {
    Context ctx;
    Tunnel tunnel;
    std::chrono::nanoseconds delay;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex pendingMutex_;
  std::vector<PendingStart> pendingStarts_;
  void tunnelWorker(const Context& ctx, const Tunnel& tunnel);

  struct Workers {
    std::atomic<int> count{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
  std::mutex rngMutex_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// The first steps of a client's construction: the process-wide DNS server
// (DnsServer), the certificate manager's defaults (a free challenge port,
// TLS-ALPN-01 only, CertDir, AcmeEmail, the authority: production, staging
// or AcmeCa, which wins) and the configuration made from them. Error:
// "Failed get random port for TLS challenges".
std::expected<std::shared_ptr<CertConfig>, Error> configureCertificates(const ClientConfig& config);

// Builds a client from the configuration (Version included).
std::expected<std::unique_ptr<Client>, Error> NewClient(const ClientConfig& config);

// The server-key request made with the control-plane HTTP client: a plain GET
// (no authorisation or version header).
ServerKeyGetter serverKeyGetterFor(std::shared_ptr<HttpClient> http);

}  // namespace ferrovel
