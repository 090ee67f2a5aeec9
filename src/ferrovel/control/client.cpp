/*
 * Keeps running tunnels in step with the list a server publishes. NewClient builds the client; Run
 * registers it, then reconciles at start, at jittered deadlines and when the event stream reports
 * a change. The stream has its own thread and reaches the loop only through the Trigger. Tunnels
 * get a worker thread each, which repeats its session with back-off until its context is
 * cancelled. The tunnels map and previousEtag have no lock, so reconciling must stay on one
 * thread. Workers use the Client, which must outlive them; waitWorkers reports when they have
 * finished.
 */
#include "ferrovel/control/client.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "ferrovel/control/https_server.hpp"
#include "ferrovel/control/line_splitter.hpp"
#include "ferrovel/core/api.hpp"
#include "ferrovel/core/dns.hpp"
#include "ferrovel/core/random_port.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "platform/thread.hpp"
#include "support/duration.hpp"
#include "support/log.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace ferrovel {

using namespace std::chrono_literals;

namespace {

constexpr const char* kClientOS = "windows";
constexpr const char* kRemovedError = "client was removed from server. Run 'ferrovel reconfigure' to set up again";

// With a cap of 10 s, 4 s becomes 8 s, then 10 s, and stays there.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds d, std::chrono::nanoseconds cap) {
  return std::min(d * 2, cap);
}

}  // namespace

// --- construction ---------------------------------------------------------------

std::expected<std::shared_ptr<CertConfig>, Error> configureCertificates(const ClientConfig& config) {
  // The process-wide DNS server, when one is configured.
  if (!config.DnsServer.empty()) installDnsServer(config.DnsServer);
  // The certificate manager's defaults: its own challenge port (never 443;
  // challenges are answered through the tunnels), TLS-ALPN-01 only, storage,
  // e-mail and the authority's directory.
  auto challengePort = randomOpenPort();
  // Without a challenge port no certificate could be validated, so the client is not created at
  // all.
  if (!challengePort) return std::unexpected(Error{"Failed get random port for TLS challenges"});
  tls::acme::ManagerConfig defaults = tls::acme::defaults();
  defaults.challengePort = *challengePort;
  defaults.http01 = false;
  if (!config.CertDir.empty()) defaults.storageRoot = config.CertDir;
  if (!config.AcmeEmail.empty()) defaults.email = config.AcmeEmail;
  // The later assignment wins: production is the default, staging replaces it, and an address in
  // AcmeCa replaces both.
  defaults.directoryUrl = tls::acme::productionDirectory();
  if (config.AcmeUseStaging) defaults.directoryUrl = tls::acme::stagingDirectory();
  if (!config.AcmeCa.empty()) defaults.directoryUrl = config.AcmeCa;
  // CertConfig::create takes no settings, so the defaults have to be in place before it is called.
  tls::acme::setDefaults(defaults);
  return CertConfig::create();
}

std::expected<std::unique_ptr<Client>, Error> NewClient(const ClientConfig& config) {
  auto c = std::make_unique<Client>();
  auto certs = configureCertificates(config);
  if (!certs) return std::unexpected(certs.error());
  c->certConfig = std::move(*certs);
  // Has to exist before serverKeyGetterFor below, which copies the pointer; a null one would make
  // each key request fail.
  c->httpClient = std::make_shared<HttpClient>(HttpProfile::daemon);
  c->server = config.ServerAddr;
  c->token = config.Token;
  c->clientName = config.ClientName;
  c->version = config.Version;
  c->behindProxy = config.BehindProxy;
  // The HTTPS server of "client" tunnels: the request proxy.
  HttpsServerSettings https;
  https.behindProxy = c->behindProxy;
  c->httpsServer = makeHttpsServer(https);
  // The tunnel servers' published host key (or the user's known-hosts file).
  c->serverKeyGetter = serverKeyGetterFor(c->httpClient);
  // Needs both the server address and the getter, so it comes last. The host keys are thus in
  // place before any tunnel session looks for them.
  c->knownHostKeys = fetchServerHostKey(c->server, c->serverKeyGetter);
  return c;
}

std::string Client::baseURL() const { return ferrovel::baseURL(server); }

void Client::setCommonHeaders(HttpRequest& request) const {
  for (auto& h : commonHeaders(token, version)) request.headers.push_back(std::move(h));
}

// --- registration -----------------------------------------------------------------

std::expected<void, Error> Client::registerClient() {
  const std::string url =
      baseURL() + "/api/clients/?client-name=" + support::query_escape(clientName) + "&client-os=" + kClientOS;
  HttpRequest req{"POST", url, {}, ""};
  setCommonHeaders(req);
  // The reply body is only read for statuses that report it.
  HttpCallbacks cb;
  // Returning false ends the transfer after the head, and the status is still available in the
  // result.
  cb.on_head = [](const HttpResponse& head) { return head.status != 200 && head.status != 401; };
  auto res = httpClient->send(req, nullptr, cb);
  if (!res) {
    // A request that cannot be built will not improve with time, so this error is not marked
    // transient. Other transport failures are, and registerWithRetry tries those again.
    if (res.error().kind == HttpError::Kind::invalid) {
      return std::unexpected(Error{"Failed to create request for URL " + url});
    }
    return std::unexpected(Error{"Failed to create client. Ensure the server is running. URL: " + url + " (" +
                                     res.error().message + ")",
                                 Error::Kind::errRegisterTransient});
  }
  if (res->status == 401) {
    return std::unexpected(Error{"authentication failed. Run 'ferrovel reconfigure' to update your token"});
  }
  if (res->status == 200) return {};
  // The body is the server's text: shown capped, with its control
  // characters escaped.
  Error e{"failed to register client (HTTP " + std::to_string(res->status) + "): " +
              support::shown(support::capped(res->body), true) +
          "\nRun 'ferrovel reconfigure' if your credentials have changed"};
  // Server errors and 429 may pass, so they are retried. Other statuses, such as 404, end the
  // registration with this message.
  if (res->status >= 500 || res->status == 429) e.kind = Error::Kind::errRegisterTransient;
  return std::unexpected(std::move(e));
}

// Repeats registerClient while the error is transient and returns any other error at once. The
// request itself gets no context, so cancellation is noticed in the sleep between two tries.
std::expected<void, Error> Client::registerWithRetry(const Context& ctx) {
  // A registerBackoff of zero means that none was set, and the general starting delay applies.
  auto delay = registerBackoff.count() != 0 ? registerBackoff : timings.backoffStart;
  for (;;) {
    auto registered = registerClient();
    if (registered) return {};
    if (registered.error().kind != Error::Kind::errRegisterTransient) return registered;
    support::logf("{} (retrying in {})", registered.error().message, support::format_duration(delay));
    if (!ctx.sleep_for(delay)) return std::unexpected(Error{"context canceled"});
    delay = doubled(delay, timings.backoffMax);
  }
}

// --- run loop -----------------------------------------------------------------------

std::chrono::nanoseconds Client::reconcileInterval() {
  std::chrono::nanoseconds extra{0};
  // The distribution needs an upper bound of at least 0, so a jitter of zero must skip it. With a
  // base of 60 s and a jitter of 10 s, the result lies from 60 s to just under 70 s.
  if (timings.reconcileJitter.count() > 0) {
    std::lock_guard g(rngMutex_);
    std::uniform_int_distribution<std::int64_t> dist(0, timings.reconcileJitter.count() - 1);
    extra = std::chrono::nanoseconds(dist(rng_));
  }
  return timings.reconcileBase + extra;
}

// Returns without an error when cancelled, and with one when registration fails for good or the
// server has removed the client. A failed fetch is only logged, since a later reconcile can make
// up for it.
std::expected<void, Error> Client::Run(const Context& ctx) {
  if (auto registered = registerWithRetry(ctx); !registered) return registered;

  if (auto synced = FetchAndSyncTunnels(ctx); !synced) support::logf("{}", synced.error().message);

  // The event-stream task gets a context of its own so that it is ended
  // (and joined) on every exit from the loop.
  Context sseCtx = ctx.child();
  Trigger trigger(ctx);
  std::thread sse;
  // Declared after the context, the trigger and the thread, so it is destroyed first: the thread
  // is cancelled and joined while everything it refers to still exists. Destroying a joinable
  // std::thread would end the process.
  struct Join {
    Context& c;
    std::thread& t;
    ~Join() {
      c.cancel();
      if (t.joinable()) t.join();
    }
  } join{sseCtx, sse};
  // With no thread to spare (a memory limit) the loop goes on with its
  // periodic reconciles and starts the event stream when it can.
  auto startEventStream = [&] {
    // Called on each pass of the loop; a thread that is already running makes it a no-op.
    if (sse.joinable()) return;
    try {
      sse = std::thread([this, sseCtx, &trigger] { eventStreamTask(sseCtx, trigger); });
    } catch (const std::system_error& e) {
      support::logf("SSE: cannot start: {}", e.what());
    }
  };

  auto deadline = std::chrono::steady_clock::now() + reconcileInterval();
  for (;;) {
    startEventStream();
    // Workers that could not start are tried again when their time comes.
    const auto retry = retryPendingWorkers();
    // Wakes at the earlier of the reconcile deadline and the next worker retry, or as soon as the
    // trigger fires.
    ctx.wait_until(retry ? std::min(deadline, *retry) : deadline,
                   [&] { return trigger.pending.load() || trigger.removed.load(); });
    enum Ready { timer, event, removed, cancelled };
    std::vector<Ready> ready;
    if (std::chrono::steady_clock::now() >= deadline) ready.push_back(timer);
    if (trigger.pending.load()) ready.push_back(event);
    if (trigger.removed.load()) ready.push_back(removed);
    if (ctx.cancelled()) ready.push_back(cancelled);
    // Nothing is ready when the wait ended for a worker retry; the next pass then starts that
    // worker.
    if (ready.empty()) continue;
    Ready pick = ready.front();
    if (ready.size() > 1) {
      std::lock_guard g(rngMutex_);
      // When several causes are ready, one is picked at random, so a steady stream of events
      // cannot hold back the timer or the removal for good. The others stay ready for the next
      // pass.
      pick = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng_)];
    }
    switch (pick) {
      case timer:
        if (auto synced = FetchAndSyncTunnels(ctx); !synced) {
          support::logf("periodic reconcile: {}", synced.error().message);
        }
        // Counted from the end of the reconcile, so a slow fetch does not make the next one due at
        // once.
        deadline = std::chrono::steady_clock::now() + reconcileInterval();
        break;
      case event:
        // Taken before the fetch: a change reported while the fetch runs sets the trigger again
        // and leads to another one.
        trigger.take();
        if (auto synced = FetchAndSyncTunnels(ctx); !synced) support::logf("{}", synced.error().message);
        break;
      case removed:
        return std::unexpected(Error{kRemovedError});
      case cancelled:
        return {};
    }
  }
}

// Keeps the event stream connected until the run is cancelled or the server reports the client as
// removed. A stream that was established resets the delay to its start; attempts that were not
// wait for start, twice start, four times start and so on up to the cap.
void Client::eventStreamTask(const Context& ctx, Trigger& trigger) {
  auto delay = timings.backoffStart;
  for (;;) {
    const SseOutcome outcome = connectSSE(ctx, trigger);
    if (outcome == SseOutcome::removed) {
      trigger.closeRemoved();
      return;
    }
    if (outcome == SseOutcome::ended) delay = timings.backoffStart;
    // Once the run is cancelled the process is on its way out; the stream
    // ended because of that, and nothing is going to reconnect.
    if (ctx.cancelled()) return;
    support::logf("SSE: reconnecting in {}...", support::format_duration(delay));
    if (!ctx.sleep_for(delay)) return;
    if (outcome == SseOutcome::notEstablished) delay = doubled(delay, timings.backoffMax);
  }
}

// The callbacks decide the outcome where they can and stop the transfer by returning false. What
// they leave open is judged afterwards from the result of send.
SseOutcome Client::connectSSE(const Context& ctx, Trigger& trigger) {
  HttpRequest req{"GET", baseURL() + "/api/events?client-name=" + support::query_escape(clientName), {}, ""};
  setCommonHeaders(req);

  std::optional<SseOutcome> decided;
  LineSplitter lines;
  auto on_line = [&](std::string_view line) {
    if (line.starts_with("event: disconnect")) {
      support::logf("SSE: received disconnect event from server");
      decided = SseOutcome::removed;
      return false;
    }
    // "connected" triggers a fetch as well, which picks up changes made while no stream was open.
    if (line.starts_with("event: connected") || line.starts_with("event: tunnel-update")) trigger.put();
    return true;
  };

  HttpCallbacks cb;
  cb.on_head = [&](const HttpResponse& head) {
    if (head.status == 403) {
      support::logf("SSE: client not recognized by server (may have been deleted)");
      decided = SseOutcome::removed;
      return false;
    }
    if (head.status != 200) {
      support::logf("SSE: unexpected status {}", head.status);
      decided = SseOutcome::notEstablished;
      return false;
    }
    support::logf("SSE: connected");
    return true;
  };
  cb.on_body = [&](std::string_view chunk) { return lines.feed(chunk, on_line); };

  // The stream uses a client with settings of its own, and the context is passed so that
  // cancelling ends a stream that would otherwise stay open.
  HttpClient client(sseSettings);
  auto res = client.send(req, &ctx, cb);
  // Tested before the result, because a transfer stopped by a callback says nothing about the
  // reason.
  if (decided) return *decided;
  if (!res) {
    const HttpError& e = res.error();
    if (e.kind == HttpError::Kind::invalid) {
      support::logf("SSE: failed to create request: {}", e.message);
      return SseOutcome::notEstablished;
    }
    // The head separates the two outcomes: before it the connection was never established and the
    // back-off grows, after it the stream counts as ended and the back-off starts over.
    if (!e.after_head) {
      support::logf("SSE: connection failed: {}", e.message);
      return SseOutcome::notEstablished;
    }
    if (ctx.cancelled() && !lines.overflowed()) return SseOutcome::ended;
    const std::string why = lines.overflowed() ? std::string(LineSplitter::kTooLong) : e.reason;
    support::logf("SSE: connection lost: {}", why);
    return SseOutcome::ended;
  }
  // finish can still pass a last line to on_line, so the decision is tested once more.
  lines.finish(on_line);
  if (decided) return *decided;
  support::logf("SSE: connection closed by server");
  return SseOutcome::ended;
}

// --- reconciliation --------------------------------------------------------------------

std::expected<void, Error> Client::FetchAndSyncTunnels(const Context& ctx) {
  HttpRequest req{"GET", baseURL() + "/api/tunnels?client-name=" + support::query_escape(clientName), {}, ""};
  setCommonHeaders(req);
  // The entity tag is compared as soon as the head has arrived, so an
  // unchanged list costs no body transfer at all.
  bool unchanged = false;
  HttpCallbacks cb;
  cb.on_head = [&](const HttpResponse& head) {
    if (head.status != 200) return false;
    const std::string etag = head.header("ETag");
    // An empty tag never counts as a match, so a server that sends none gets its list read each
    // time.
    if (!etag.empty() && etag == previousEtag) {
      unchanged = true;
      return false;
    }
    return true;
  };
  auto res = httpClient->send(req, nullptr, cb);
  if (!res) return std::unexpected(Error{res.error().message});
  if (res->status != 200) return std::unexpected(Error{"Failed to fetch tunnels (not 200 status)"});
  if (unchanged) return {};
  auto list = decodeTunnelList(res->body);
  if (!list) return std::unexpected(Error{list.error()});
  SyncTunnels(ctx, *list);
  // Stored only after the list was decoded and applied. Storing it earlier would make a list that
  // failed to decode look unchanged on the next fetch.
  previousEtag = res->header("ETag");
  return {};
}

// Compares the desired list with the tunnels map by key. Equal records are left running, changed
// ones are cancelled and started anew, new ones are started, and those no longer listed are
// cancelled and dropped. Cancelling does not wait for the old worker to finish.
void Client::SyncTunnels(const Context& ctx, const std::map<std::string, Tunnel>& desired) {
  support::logf("SyncTunnels");
  for (const auto& [key, tunnel] : desired) {
    auto it = tunnels.find(key);
    if (it != tunnels.end()) {
      if (it->second == tunnel) continue;
      support::logf("Restart tunnel {}", support::shown(key));
      {
        // The inner scope releases the mutex before startWorker locks it again.
        std::lock_guard g(*cancelFuncsMutex);
        if (auto c = cancelFuncs.find(key); c != cancelFuncs.end() && c->second) c->second();
      }
      it->second = tunnel;
      startWorker(ctx, key, tunnel);
    } else {
      support::logf("New tunnel {}", support::shown(key));
      tunnels.emplace(key, tunnel);
      startWorker(ctx, key, tunnel);
    }
  }
  for (auto it = tunnels.begin(); it != tunnels.end();) {
    if (desired.contains(it->first)) {
      ++it;
      continue;
    }
    support::logf("Kill tunnel {}", support::shown(it->first));
    {
      std::lock_guard g(*cancelFuncsMutex);
      if (auto c = cancelFuncs.find(it->first); c != cancelFuncs.end()) {
        if (c->second) c->second();
        cancelFuncs.erase(c);
      }
    }
    // erase returns the next element, which is why the loop header does not advance the iterator.
    it = tunnels.erase(it);
  }
}

void Client::startWorker(const Context& runCtx, const std::string& key, const Tunnel& tunnel) {
  // A context of its own lets one tunnel be cancelled without touching the others.
  Context workerCtx = runCtx.child();
  {
    std::lock_guard g(*cancelFuncsMutex);
    // Registered before the launch, so even a worker still waiting for a thread can be cancelled.
    // On a restart this replaces the old cancel function, which SyncTunnels has already called.
    cancelFuncs[key] = [workerCtx] { workerCtx.cancel(); };
  }
  launchWorker(workerCtx, tunnel, timings.backoffStart);
}

void Client::launchWorker(const Context& workerCtx, const Tunnel& tunnel, std::chrono::nanoseconds retryDelay) {
  auto workers = workers_;
  // Counted before the thread starts; otherwise waitWorkers could see zero while a worker is about
  // to run. A failed start takes the count back below.
  workers->count.fetch_add(1);
  auto started = platform::start_thread(
      [this, workerCtx, tunnel, workers] {
        tunnelWorker(workerCtx, tunnel);
        // The count changes under the mutex that waitWorkers waits with, so the notification
        // cannot slip in between its test and its sleep.
        std::lock_guard g(workers->mu);
        workers->count.fetch_sub(1);
        workers->cv.notify_all();
      },
      workerStackBytes);
  if (started) return;
  {
    std::lock_guard g(workers->mu);
    workers->count.fetch_sub(1);
    workers->cv.notify_all();
  }
  // No thread to spare (a long list under a memory limit): the tunnel waits
  // and tries again with the worker back-off; the others go on.
  support::logf("Tunnel {}: cannot start its worker: {}; retrying in {}...", support::shown(tunnel.Domain),
                started.error(), support::format_duration(retryDelay));
  std::lock_guard g(pendingMutex_);
  pendingStarts_.push_back(
      PendingStart{workerCtx, tunnel, retryDelay, std::chrono::steady_clock::now() + retryDelay});
}

// Launches the queued workers whose time has come and returns when the next one is due, or none if
// the queue is empty. Run uses that time to limit its wait.
std::optional<std::chrono::steady_clock::time_point> Client::retryPendingWorkers() {
  std::vector<PendingStart> due;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard g(pendingMutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingStart> later;
    for (auto& p : pendingStarts_) {
      if (p.ctx.cancelled()) continue;  // removed or changed meanwhile
      if (p.due <= now) {
        due.push_back(std::move(p));
      } else {
        if (!next || p.due < *next) next = p.due;
        later.push_back(std::move(p));
      }
    }
    pendingStarts_ = std::move(later);
  }
  // Runs without pendingMutex_, because launchWorker locks it to queue a failed start again. The
  // doubled delay applies to that next attempt: after a wait of 2 s it is 4 s, up to the cap.
  for (auto& p : due) launchWorker(p.ctx, p.tunnel, doubled(p.delay, timings.backoffMax));
  std::lock_guard g(pendingMutex_);
  // Looks through the queue again, since the launches above may have put entries back.
  for (const auto& p : pendingStarts_) {
    if (!next || p.due < *next) next = p.due;
  }
  return next;
}

// Returns false when workers are still running at the timeout. It cancels nothing itself, so their
// contexts must be cancelled first.
bool Client::waitWorkers(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(workers_->mu);
  return workers_->cv.wait_for(lock, timeout, [&] { return workers_->count.load() == 0; });
}

// Runs one session after another until the context is cancelled. A session that ends without an
// error is followed by a reconnect as well.
void Client::tunnelWorker(const Context& ctx, const Tunnel& tunnel) {
  auto backoff = timings.backoffStart;
  const std::string domain = support::shown(tunnel.Domain);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::expected<void, Error> ended;
    try {
      // A session function set on the client takes the place of BoreTunnel.
      ended = session ? session(ctx, tunnel) : BoreTunnel(ctx, tunnel);
    } catch (const std::exception& e) {
      // Nothing may escape a worker thread (that would end the process):
      // say what happened and try again like after any failed session.
      ended = std::unexpected(Error{std::string("the session failed: ") + e.what()});
    }
    // Tested before the error is logged, so a session that failed because of the cancellation
    // leaves no message.
    if (ctx.cancelled()) return;
    if (!ended) support::logf("Tunnel {} error: {}", domain, ended.error().message);
    const auto lasted = std::chrono::steady_clock::now() - started;
    // A session that lasted longer than longSession shows that the tunnel worked, so the delay
    // returns to its start. With a start of 1 s, quick failures wait 1, 2 and 4 s; after a long
    // session the wait is 1 s again.
    const auto delay = lasted > timings.longSession ? timings.backoffStart : backoff;
    support::logf("Tunnel {}: reconnecting in {}...", domain, support::format_duration(delay));
    if (!ctx.sleep_for(delay)) return;
    // Doubles the delay just used, not the old back-off, so the growth also starts over after a
    // long session.
    backoff = doubled(delay, timings.backoffMax);
  }
}

}  // namespace ferrovel
