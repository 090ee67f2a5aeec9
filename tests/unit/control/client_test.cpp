#include "ferrovel/control/client.hpp"
#include "ferrovel/control/line_splitter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/log_capture.hpp"
#include "unit/support/loopback_http.hpp"
#include "support/log.hpp"

using namespace std::chrono_literals;
using ferrovel::Client;
using ferrovel::Context;
using ferrovel::LineSplitter;
using ferrovel::Tunnel;
using testhttp::Server;

namespace {

using testsupport::LogCapture;

// Sets the delays the tests below expect: doubling from 5 ms gives 5, 10, 20, 40 and 80, and the
// next step of 160 is cut to 120. The 10 s reconcile base keeps timed reconciles out of short
// tests that count list fetches, and the 60 s session length keeps the backoff from resetting
// unless a test lowers it.
ferrovel::ClientTimings fastTimings() {
  ferrovel::ClientTimings t;
  t.backoffStart = 5ms;
  t.backoffMax = 120ms;
  t.reconcileBase = 10s;
  t.reconcileJitter = 1ms;
  t.longSession = 60s;
  t.teardownBound = 50ms;
  return t;
}

// Fields are filled in directly, so a field that NewClient starts to set has to be added here as
// well. The default name needs no URL escaping; tests about escaping pass their own.
std::unique_ptr<Client> makeClient(const std::string& server, const std::string& name = "box") {
  ferrovel::ClientConfig cfg;
  cfg.ServerAddr = server;
  cfg.Token = "tok";
  cfg.ClientName = name;
  cfg.Version = "v1.2.3";
  // NewClient's own fields, without its server-key request (which would
  // reach these tests' servers and logs; host-key trust has tests of its own).
  auto c = std::make_unique<Client>();
  c->httpClient = std::make_shared<ferrovel::HttpClient>(ferrovel::HttpProfile::daemon);
  c->server = cfg.ServerAddr;
  c->token = cfg.Token;
  c->clientName = cfg.ClientName;
  c->version = cfg.Version;
  c->behindProxy = cfg.BehindProxy;
  c->timings = fastTimings();
  return c;
}

std::string base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

}  // namespace

// --- line splitting ----------------------------------------------------------

TEST(LineSplitter, SplitsAtEveryByte) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::vector<std::string> lines;
    bool overflow;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", 16, {"a", "b"}, false},
      {"a\r\nb", 16, {"a", "b"}, false},          // last line at end of stream
      {"a\r\r\n", 16, {"a\r"}, false},            // only one CR is dropped
      {"\n\r\n", 16, {"", ""}, false},
      {"a\rb\n", 16, {"a\rb"}, false},            // inner CR kept
      {"1234567\n", 8, {"1234567"}, false},       // line + LF exactly at the limit
      {"12345678\n", 8, {}, true},                // one byte over
      {"1234567", 8, {"1234567"}, false},         // unterminated, fits
      {"12345678", 8, {}, true},                  // unterminated, fills the buffer
      {"ok\n123456789\nnever\n", 8, {"ok"}, true},
  };
  for (const auto& c : cases) {
    // Feeds each input in two pieces, cut at every position including both ends, so one feed may
    // be empty. The outcome must not depend on the cut, above all between a CR and its LF, where
    // the splitter cannot yet know whether to drop the CR.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      LineSplitter ls(c.limit);
      std::vector<std::string> got;
      auto on = [&](std::string_view l) {
        got.emplace_back(l);
        return true;
      };
      bool ok = ls.feed(std::string_view(c.input).substr(0, split), on);
      if (ok) ok = ls.feed(std::string_view(c.input).substr(split), on);
      // finish delivers a last line that has no line feed. It is called only if both feeds
      // succeeded, since after an overflow no further line may be delivered.
      if (ok) ok = ls.finish(on);
      // Lines before an overflow are kept: with "ok" followed by nine digits and a limit of 8, got
      // still holds "ok" while the result reports failure.
      EXPECT_EQ(!ok, c.overflow) << c.input << " split at " << split;
      EXPECT_EQ(ls.overflowed(), c.overflow) << c.input << " split at " << split;
      EXPECT_EQ(got, c.lines) << c.input << " split at " << split;
    }
  }
}

// With the line feed counted, 65535 bytes plus LF make exactly 65536 and fit, and one byte more
// does not.
TEST(LineSplitter, DefaultLimitCountsTheLineFeed) {
  {
    LineSplitter ls;
    int n = 0;
    // The lambda counts the call and returns the size check, so a line of the wrong length would
    // stop the feed and fail the expectation as well.
    EXPECT_TRUE(ls.feed(std::string(65535, 'x') + "\n", [&](std::string_view l) { return ++n, l.size() == 65535; }));
    EXPECT_EQ(n, 1);
  }
  {
    LineSplitter ls;
    EXPECT_FALSE(ls.feed(std::string(65536, 'x') + "\n", [](std::string_view) { return true; }));
    EXPECT_TRUE(ls.overflowed());
  }
}

// feed returns false both for an overflow and when the callback asks to stop; overflowed() tells
// the two apart. The line that caused the stop has already been delivered, and the ones after it
// in the same chunk are not.
TEST(LineSplitter, CallbackCanStopReading) {
  LineSplitter ls;
  std::vector<std::string> got;
  EXPECT_FALSE(ls.feed("a\nstop\nb\n", [&](std::string_view l) {
    got.emplace_back(l);
    return l != "stop";
  }));
  EXPECT_FALSE(ls.overflowed());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
}

// --- registration -------------------------------------------------------------

TEST(Registration, StatusesAndTheirKinds) {
  struct Case {
    int status;
    std::string body;
    bool failed;
    bool transient;
    std::string text;
  };
  // 429 and 503 are transient and worth another try. The remaining failures are permanent,
  // including the 302, because a redirect is treated as a refusal and not as a new address. Except
  // for 401, the message repeats the status and the body.
  const std::vector<Case> cases = {
      {200, "ignored", false, false, ""},
      {401, "nope", true, false, "authentication failed. Run 'ferrovel reconfigure' to update your token"},
      {404, "no such thing", true, false,
       "failed to register client (HTTP 404): no such thing\nRun 'ferrovel reconfigure' if your credentials have changed"},
      {403, "forbidden", true, false,
       "failed to register client (HTTP 403): forbidden\nRun 'ferrovel reconfigure' if your credentials have changed"},
      {302, "", true, false,
       "failed to register client (HTTP 302): \nRun 'ferrovel reconfigure' if your credentials have changed"},
      {429, "slow down", true, true,
       "failed to register client (HTTP 429): slow down\nRun 'ferrovel reconfigure' if your credentials have changed"},
      {503, "busy", true, true,
       "failed to register client (HTTP 503): busy\nRun 'ferrovel reconfigure' if your credentials have changed"},
  };
  for (const auto& c : cases) {
    Server srv([&](const testhttp::Request&, testhttp::Conn& conn) {
      conn.write(Server::reply(c.status, c.body, c.status == 302 ? "Location: /elsewhere\r\n" : ""));
    });
    // The name contains a blank and an ampersand, which must arrive as "+" and "%26". An unescaped
    // ampersand would cut the name short and start a new query parameter.
    auto client = makeClient(base(srv), "my box&co");
    auto registered = client->registerClient();
    ASSERT_EQ(!registered, c.failed) << c.status;
    if (!registered) {
      EXPECT_EQ(registered.error().kind == ferrovel::Error::Kind::errRegisterTransient, c.transient) << c.status;
      EXPECT_EQ(registered.error().message, c.text);
    }
    // Checked for success and failure alike: one call to registerClient sends exactly one request,
    // so repeating is left to registerWithRetry.
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u) << "redirects are not followed";
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/clients/?client-name=my+box%26co&client-os=windows");
    EXPECT_NE(reqs[0].head.find("Authorization: bearer tok\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].head.find("X-Client-Version: v1.2.3\r\n"), std::string::npos);
  }
}

// A connection that fails counts as transient, like a 503, so a client started before its server
// keeps trying.
TEST(Registration, UnreachableServerIsTransientAndNamesTheUrl) {
  // The port is taken from a server that is destroyed at the end of the inner block, which leaves
  // a port number nothing should be listening on any more.
  int port;
  {
    Server srv([](const testhttp::Request&, testhttp::Conn&) {});
    port = srv.port();
  }
  auto client = makeClient("http://127.0.0.1:" + std::to_string(port));
  auto registered = client->registerClient();
  ASSERT_FALSE(registered);
  ASSERT_EQ(registered.error().kind, ferrovel::Error::Kind::errRegisterTransient);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/clients/?client-name=box&client-os=windows";
  EXPECT_TRUE(registered.error().message.starts_with("Failed to create client. Ensure the server is running. URL: " +
                                                     url + " (Post \"" + url + "\": "))
      << registered.error().message;
}

// Eight refusals are enough to reach the cap and stay there: 5, 10, 20, 40, 80 and then 120 three
// times. The ninth call succeeds and ends the loop.
TEST(Registration, RetryBacksOffUntilSuccess) {
  std::atomic<int> calls{0};
  Server srv([&](const testhttp::Request&, testhttp::Conn& conn) {
    conn.write(++calls <= 8 ? Server::reply(503, "busy") : Server::reply(200, ""));
  });
  LogCapture log;
  auto client = makeClient(base(srv));
  EXPECT_TRUE(client->registerWithRetry(Context::background()));
  std::vector<std::string> delays;
  // Cuts at the last opening parenthesis because the message has an earlier one in "(HTTP 503)".
  for (const auto& l : log.with_prefix("failed to register client (HTTP 503)")) delays.push_back(l.substr(l.rfind('(')));
  EXPECT_EQ(delays, (std::vector<std::string>{"(retrying in 5ms)", "(retrying in 10ms)", "(retrying in 20ms)",
                                              "(retrying in 40ms)", "(retrying in 80ms)", "(retrying in 120ms)",
                                              "(retrying in 120ms)", "(retrying in 120ms)"}));
}

TEST(Registration, RegisterBackoffFieldSetsTheFirstDelay) {
  std::atomic<int> calls{0};
  Server srv([&](const testhttp::Request&, testhttp::Conn& conn) {
    conn.write(++calls <= 2 ? Server::reply(500, "x") : Server::reply(200, ""));
  });
  LogCapture log;
  auto client = makeClient(base(srv));
  // Takes the place of the 5 ms from the timings as the first delay; doubling then continues from
  // it, so the second wait is 14 ms.
  client->registerBackoff = 7ms;
  EXPECT_TRUE(client->registerWithRetry(Context::background()));
  auto lines = log.with_prefix("failed to register client (HTTP 500)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("(retrying in 7ms)"));
  EXPECT_TRUE(lines[1].ends_with("(retrying in 14ms)"));
}

// A 401 comes back from the retry loop unchanged after a single request. The empty log shows that
// no retry was announced either.
TEST(Registration, PermanentErrorIsNotRetried) {
  Server srv([&](const testhttp::Request&, testhttp::Conn& conn) { conn.write(Server::reply(401, "")); });
  LogCapture log;
  auto client = makeClient(base(srv));
  auto registered = client->registerWithRetry(Context::background());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, "authentication failed. Run 'ferrovel reconfigure' to update your token");
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

// The wait between attempts has to react to cancellation. The delay is 10 s and the limit for
// returning is 2 s, so a plain sleep would fail the test.
TEST(Registration, CancelWhileWaitingEndsAtOnce) {
  Server srv([&](const testhttp::Request&, testhttp::Conn& conn) { conn.write(Server::reply(503, "")); });
  LogCapture log;
  auto client = makeClient(base(srv));
  client->timings.backoffStart = 10s;
  auto ctx = Context::background();
  // Cancels from a second thread, and only once the retry line is in the log, so that the
  // cancellation comes after the first attempt has failed and not before it.
  std::thread t([&] {
    log.wait_for("failed to register client (HTTP 503): \nRun 'ferrovel reconfigure' if your credentials have changed (retrying in 10s)");
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto registered = client->registerWithRetry(ctx);
  t.join();
  ASSERT_FALSE(registered);
  // The caller gets the cancellation as its error and not the last 503, so it can tell a shutdown
  // from a failed registration.
  EXPECT_EQ(registered.error().message, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// --- reconciliation ---------------------------------------------------------------

namespace {

// A recording stand-in for the session a worker runs.
struct Sessions {
  // Guards started, which several worker threads append to. running is atomic and can be read
  // without it.
  std::mutex mu;
  std::vector<std::string> started;  // domains, in start order
  std::atomic<int> running{0};
  // The returned function holds a pointer to this object, so the object must outlive every worker
  // that uses it. In the tests it is declared after the client and destroyed first, which is why
  // they cancel and call waitWorkers before returning.
  ferrovel::SessionFunc func() {
    return [this](const Context& ctx, Tunnel t) -> std::expected<void, ferrovel::Error> {
      {
        std::lock_guard g(mu);
        started.push_back(t.Domain);
      }
      ++running;
      // The hour is never served: the sleep belongs to the context and returns when that is
      // cancelled. The worker therefore looks busy for as long as the test needs.
      ctx.sleep_for(1h);  // runs until cancelled
      --running;
      return {};
    };
  }
  // Counts how often a session began for this domain, so a restarted tunnel shows up as 2.
  int count(const std::string& d) {
    std::lock_guard g(mu);
    return static_cast<int>(std::count(started.begin(), started.end(), d));
  }
};

Tunnel tunnel(const std::string& domain) {
  Tunnel t;
  t.Domain = domain;
  t.ServerAddress = "127.0.0.1";
  t.ServerPort = 22;
  t.TunnelPort = 9000;
  t.ClientAddress = "localhost";
  t.ClientPort = 8080;
  return t;
}

}  // namespace

// Any difference between the old and the new record restarts the tunnel, even one that does not
// look connection related. A header map that goes from absent to empty counts as a change, so the
// two must stay distinct in the comparison.
TEST(SyncTunnels, RecordChangeDecisions) {
  struct Case {
    const char* name;
    std::function<void(Tunnel&)> change;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"same record", [](Tunnel&) {}, false},
      {"ssl_ready set", [](Tunnel& t) { t.SslReady = true; }, true},
      {"header map absent to empty", [](Tunnel& t) { t.HeaderUp = std::map<std::string, std::string>{}; }, true},
      {"client port", [](Tunnel& t) { t.ClientPort = 8081; }, true},
      {"disabled", [](Tunnel& t) { t.Enabled = !t.Enabled; }, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto client = makeClient("http://127.0.0.1:1");
    Sessions s;
    client->session = s.func();
    auto ctx = Context::background();
    // Both syncs use the same key "k", because the key decides whether a tunnel is new, kept or
    // killed, and the record only decides whether it is restarted.
    client->SyncTunnels(ctx, {{"k", tunnel("a.example")}});
    Tunnel changed = tunnel("a.example");
    c.change(changed);
    client->SyncTunnels(ctx, {{"k", changed}});
    EXPECT_EQ(log.count("Restart tunnel k"), c.restarts ? 1 : 0) << c.name;
    EXPECT_EQ(log.count("New tunnel k"), 1) << c.name;
    EXPECT_EQ(log.count("SyncTunnels"), 2) << c.name;
    // The stored record must be the new one, or the next sync would see the same difference again
    // and restart the tunnel every time. A restart also replaces the old cancel function, so one
    // remains per key.
    EXPECT_EQ(client->tunnels.at("k"), changed) << c.name;
    EXPECT_EQ(client->cancelFuncs.size(), 1u) << c.name;
    ctx.cancel();
    EXPECT_TRUE(client->waitWorkers(2s)) << c.name;
    // Counted after waitWorkers, when no worker thread can still be adding a start.
    EXPECT_EQ(s.count("a.example"), c.restarts ? 2 : 1) << c.name;
  }
}

// The two texts differ in the order of keys at both levels. Decoding must remove that difference,
// otherwise a server that writes its maps in varying order would restart tunnels for nothing.
TEST(SyncTunnels, ReorderedHeaderMapIsTheSameRecord) {
  auto a = ferrovel::decodeTunnelList(R"({"k":{"domain":"a.example","header_up":{"X-A":"1","X-B":"2"}}})");
  auto b = ferrovel::decodeTunnelList(R"({"k":{"header_up":{"X-B":"2","X-A":"1"},"domain":"a.example"}})");
  ASSERT_TRUE(a && b);
  LogCapture log;
  auto client = makeClient("http://127.0.0.1:1");
  Sessions s;
  client->session = s.func();
  auto ctx = Context::background();
  client->SyncTunnels(ctx, *a);
  client->SyncTunnels(ctx, *b);
  EXPECT_EQ(log.count("Restart tunnel k"), 0);
  ctx.cancel();
  EXPECT_TRUE(client->waitWorkers(2s));
}

TEST(SyncTunnels, KillStopsTheWorkerAndKeepsMapsInStep) {
  LogCapture log;
  auto client = makeClient("http://127.0.0.1:1");
  Sessions s;
  client->session = s.func();
  auto ctx = Context::background();
  // Sessions start on their own threads, so the loop below polls for up to 2 s until both are
  // running. Killing earlier could stop a worker before its session had begun.
  client->SyncTunnels(ctx, {{"a", tunnel("a.example")}, {"b", tunnel("b.example")}});
  auto until = std::chrono::steady_clock::now() + 2s;
  while (s.running.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.running.load(), 2);
  // Leaving "a" out of the list is what kills it. "b" is unchanged and must keep running, and both
  // maps must lose the same key.
  client->SyncTunnels(ctx, {{"b", tunnel("b.example")}});
  EXPECT_EQ(log.count("Kill tunnel a"), 1);
  EXPECT_EQ(client->tunnels.size(), 1u);
  EXPECT_EQ(client->cancelFuncs.size(), 1u);
  EXPECT_TRUE(client->cancelFuncs.contains("b"));
  until = std::chrono::steady_clock::now() + 2s;
  while (client->runningWorkers() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The maps shrink during the sync, but a cancelled worker needs a moment to finish, hence the
  // separate poll of runningWorkers before this check.
  EXPECT_EQ(client->runningWorkers(), 1);
  // An empty list kills everything.
  client->SyncTunnels(ctx, {});
  EXPECT_EQ(log.count("Kill tunnel b"), 1);
  EXPECT_TRUE(client->tunnels.empty());
  EXPECT_TRUE(client->cancelFuncs.empty());
  EXPECT_TRUE(client->waitWorkers(2s));
  // Cancelled workers leave no log line of their own.
  EXPECT_TRUE(log.with_prefix("Tunnel ").empty());
}

// Sessions 1 to 5 fail at once and push the delay from 5 to 80 ms. The sixth lasts 200 ms, above
// the 150 ms limit, so its delay starts again at 5 ms, and the seventh failure gives 10 ms. The
// eighth cancels the context, which ends the worker without an eighth delay.
TEST(TunnelWorker, BackoffResetsAfterALongSession) {
  LogCapture log;
  auto client = makeClient("http://127.0.0.1:1");
  client->timings.longSession = 150ms;
  std::atomic<int> n{0};
  auto ctx = Context::background();
  client->session = [&](const Context& c, Tunnel) -> std::expected<void, ferrovel::Error> {
    const int i = ++n;
    if (i == 6) c.sleep_for(200ms);  // the sixth session lasts "long"
    if (i == 8) {
      // Cancels the test's own context, from which the worker was started, so the worker stops
      // instead of reconnecting.
      ctx.cancel();
      return {};
    }
    return std::unexpected(ferrovel::Error{"boom " + std::to_string(i)});
  };
  client->SyncTunnels(ctx, {{"k", tunnel("a.example")}});
  ASSERT_TRUE(client->waitWorkers(5s));
  std::vector<std::string> delays;
  // 34 is the length of the prefix being searched for, so just the delay is left. It changes with
  // the domain name.
  for (const auto& l : log.with_prefix("Tunnel a.example: reconnecting in ")) delays.push_back(l.substr(34));
  EXPECT_EQ(delays, (std::vector<std::string>{"5ms...", "10ms...", "20ms...", "40ms...", "80ms...", "5ms...", "10ms..."}));
  EXPECT_EQ(log.count("Tunnel a.example error: boom 1"), 1);
  // The long session's reset concerns the delay alone; errors after it are still logged one by
  // one.
  EXPECT_EQ(log.count("Tunnel a.example error: boom 7"), 1);
}

// --- fetching the list ----------------------------------------------------------------

TEST(FetchAndSync, EtagSkipsUnchangedListAndFailuresKeepIt) {
  // Selects the server's next answer: a list with an ETag, a 304, a list whose server_port has the
  // wrong type, and a list without an ETag. The test changes it between calls while the server
  // handler reads it, so it is atomic.
  std::atomic<int> mode{0};
  Server srv([&](const testhttp::Request&, testhttp::Conn& conn) {
    const std::string list = R"({"k":{"domain":"a.example","server_port":22}})";
    switch (mode.load()) {
      case 0: conn.write(Server::reply(200, list, "ETag: \"v1\"\r\n")); break;
      case 1: conn.write(Server::reply(304, "", "ETag: \"v1\"\r\n")); break;
      case 2: conn.write(Server::reply(200, R"({"k":{"server_port":"22"}})", "ETag: \"v2\"\r\n")); break;
      case 3: conn.write(Server::reply(200, list)); break;
    }
  });
  LogCapture log;
  auto client = makeClient(base(srv), "a b");
  Sessions s;
  client->session = s.func();
  auto ctx = Context::background();
  EXPECT_TRUE(client->FetchAndSyncTunnels(ctx));
  EXPECT_EQ(client->previousEtag, "\"v1\"");
  EXPECT_TRUE(client->FetchAndSyncTunnels(ctx));
  EXPECT_EQ(log.count("SyncTunnels"), 1) << "same ETag: not applied again";

  // A 304 is an error here like any other status but 200. The client sends no condition that could
  // ask for one, as the loop at the end confirms.
  mode = 1;
  auto e = client->FetchAndSyncTunnels(ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Failed to fetch tunnels (not 200 status)");

  mode = 2;
  e = client->FetchAndSyncTunnels(ctx);
  ASSERT_FALSE(e) << "a bad record fails the whole list";
  // The tag may be stored only after the list was decoded. If "v2" were kept here, a corrected
  // list under the same tag would be skipped as already known.
  EXPECT_EQ(client->previousEtag, "\"v1\"");
  EXPECT_EQ(client->tunnels.size(), 1u);

  mode = 3;  // no ETag: applied each time, but equal records are not restarted
  EXPECT_TRUE(client->FetchAndSyncTunnels(ctx));
  EXPECT_TRUE(client->FetchAndSyncTunnels(ctx));
  // One sync from the first fetch and two from the lists without a tag. The repeated fetch with
  // the same tag and both failures add none.
  EXPECT_EQ(log.count("SyncTunnels"), 3);
  EXPECT_EQ(client->previousEtag, "");
  EXPECT_EQ(log.count("Restart tunnel k"), 0);

  // Unchanged lists are recognised by comparing the tag in the reply, so every request must go out
  // without If-None-Match.
  for (const auto& r : srv.requests()) {
    EXPECT_EQ(r.target, "/api/tunnels?client-name=a+b");
    EXPECT_EQ(r.head.find("If-None-Match"), std::string::npos);
  }
  ctx.cancel();
  EXPECT_TRUE(client->waitWorkers(2s));
}

// --- run loop and event stream -----------------------------------------------------------

namespace {

// A control server for Run: registration, a tunnel list and an event stream
// whose lines the test supplies.
struct RunServer {
  // Guards event_lines and close_stream, which the test thread writes and the stream handler
  // reads. The counters and the status are atomic; list_delay is neither and has to be set before
  // the client starts.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> event_lines;  // written to the stream as they come
  bool close_stream = false;
  std::atomic<int> events_status{200};
  std::atomic<int> list_fetches{0};
  std::atomic<int> streams{0};
  std::chrono::milliseconds list_delay{0};
  std::unique_ptr<Server> srv;

  // The handler captures this and uses the other members, so the server is created once they
  // exist, and stop() shuts it down before they are destroyed.
  RunServer() {
    srv = std::make_unique<Server>([this](const testhttp::Request& r, testhttp::Conn& c) { handle(r, c); });
  }
  // Lines are appended and stay in the list. One pushed before a client connects is sent as soon
  // as the stream opens.
  void push(const std::string& line) {
    std::lock_guard g(mu);
    event_lines.push_back(line);
    cv.notify_all();
  }
  void handle(const testhttp::Request& r, testhttp::Conn& c) {
    if (r.target.starts_with("/api/clients/")) {
      c.write(Server::reply(200, ""));
    } else if (r.target.starts_with("/api/tunnels")) {
      // Counted before the delay, so a test can see that a fetch has begun while the client is
      // still waiting for its reply.
      ++list_fetches;
      std::this_thread::sleep_for(list_delay);
      c.write(Server::reply(200, "{}"));
    } else if (r.target.starts_with("/api/events")) {
      if (events_status != 200) {
        c.write(Server::reply(events_status, "no"));
        return;
      }
      ++streams;
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      // Local to the connection: a client that reconnects gets all lines again from the first.
      std::size_t sent = 0;
      std::unique_lock lock(mu);
      for (;;) {
        // Waits without a condition and rechecks after 20 ms at the latest. A notification sent
        // while the handler was not waiting therefore costs a short delay and is not lost.
        cv.wait_for(lock, 20ms);
        while (sent < event_lines.size()) {
          if (!c.write(event_lines[sent++])) return;
        }
        // Looked at after the pending lines were written, so lines pushed before the flag was set
        // still reach the client.
        if (close_stream) break;
      }
      c.close();
    }
  }
  void stop() {
    {
      // The lock ends with this block. The handler needs the mutex to wake up and see the flag, so
      // holding it while the server is taken down could block both.
      std::lock_guard g(mu);
      close_stream = true;
      cv.notify_all();
    }
    srv.reset();
  }
  ~RunServer() { stop(); }
};

}  // namespace

// Counts list fetches to show how events are merged. The first comes from startup, the second from
// one event, and five events arriving during the 300 ms reply share the third. Cancelling must end
// Run with success and not with an error.
TEST(Run, CoalescesEventsAndEndsOnCancel) {
  RunServer rs;
  rs.list_delay = 300ms;
  LogCapture log;
  auto client = makeClient(base(*rs.srv));
  auto ctx = Context::background();
  // Starts out as an error, so the success checked at the end can only have been assigned by Run.
  std::expected<void, ferrovel::Error> result = std::unexpected(ferrovel::Error{"not run"});
  std::thread run([&] { result = client->Run(ctx); });
  ASSERT_TRUE(log.wait_for("SSE: connected"));
  // Initial reconcile done; one event starts a slow reconcile, five more
  // arrive while it runs.
  rs.push("event: tunnel-update\n");
  // Polls for up to one second until the second fetch has begun. The five events must arrive while
  // that reply is being held back, or they would not be merged.
  for (int i = 0; i < 200 && rs.list_fetches.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rs.list_fetches.load(), 2);
  for (int i = 0; i < 5; ++i) rs.push("event: tunnel-update\ndata: {}\n\n");
  ASSERT_TRUE(log.wait_for("SyncTunnels", 3));
  // Leaves time for a further reconcile to show itself; its fetch would be counted as soon as it
  // began.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rs.list_fetches.load(), 3) << "five events during a reconcile: one more reconcile";
  // Ignored lines: wrong case, missing blank, other events.
  rs.push("Event: tunnel-update\nevent:tunnel-update\nevent: ping\n: comment\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rs.list_fetches.load(), 3);
  // Prefix test: more text after the name still counts.
  rs.push("event: connected-again\r\n");
  // The line also ends in CR LF, and the name is "connected" with more text behind it; it still
  // has to start a reconcile.
  ASSERT_TRUE(log.wait_for("SyncTunnels", 4));
  ctx.cancel();
  run.join();
  EXPECT_TRUE(result.has_value());
}

// The server removing the client is final: Run returns by itself, with no cancel from the test,
// and the message tells the user how to set up again.
TEST(Run, DisconnectEventEndsTheRunWithTheRemovalError) {
  RunServer rs;
  LogCapture log;
  auto client = makeClient(base(*rs.srv));
  std::expected<void, ferrovel::Error> result;
  std::thread run([&] { result = client->Run(Context::background()); });
  ASSERT_TRUE(log.wait_for("SSE: connected"));
  rs.push("event: disconnect\n");
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "client was removed from server. Run 'ferrovel reconfigure' to set up again");
  EXPECT_EQ(log.count("SSE: received disconnect event from server"), 1);
}

// A 403 on the stream means the same as a disconnect event and gives the same error. Run is called
// on the test's own thread here, since it has to return without help.
TEST(Run, ForbiddenStreamEndsTheRunWithoutRetry) {
  RunServer rs;
  rs.events_status = 403;
  LogCapture log;
  auto client = makeClient(base(*rs.srv));
  auto result = client->Run(Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "client was removed from server. Run 'ferrovel reconfigure' to set up again");
  EXPECT_EQ(log.count("SSE: client not recognized by server (may have been deleted)"), 1);
  EXPECT_TRUE(log.with_prefix("SSE: reconnecting").empty());
}

// Failed attempts double the delay, and a stream that was opened sets it back even though it then
// ended. The server answers 500 four times, is switched to 200 during the 40 ms wait, and the next
// delay has to be 5 ms again.
TEST(EventStream, BackoffGrowsOnFailuresAndResetsAfterAStream) {
  RunServer rs;
  rs.events_status = 500;
  LogCapture log;
  auto client = makeClient(base(*rs.srv));
  auto ctx = Context::background();
  Client::Trigger trigger(ctx);
  std::thread t([&] { client->eventStreamTask(ctx, trigger); });
  ASSERT_TRUE(log.wait_for("SSE: reconnecting in 40ms..."));
  rs.events_status = 200;  // next attempt connects; then the stream is closed
  ASSERT_TRUE(log.wait_for("SSE: connected"));
  {
    // Sets the flag by hand because stop() would also destroy the server, and the client still has
    // to be able to reconnect.
    std::lock_guard g(rs.mu);
    rs.close_stream = true;
    rs.cv.notify_all();
  }
  ASSERT_TRUE(log.wait_for("SSE: connection closed by server"));
  // Waits for the second line with 5 ms: the first belongs to the first failure, the second is the
  // reset.
  ASSERT_TRUE(log.wait_for("SSE: reconnecting in 5ms...", 2));
  ctx.cancel();
  t.join();
  auto lines = log.with_prefix("SSE: ");
  ASSERT_GE(lines.size(), 9u);
  // Compares just the first eight lines. After the reset the client goes on connecting and being
  // closed until the cancel, so the number of later lines varies.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8),
            (std::vector<std::string>{"SSE: unexpected status 500", "SSE: reconnecting in 5ms...",
                                      "SSE: unexpected status 500", "SSE: reconnecting in 10ms...",
                                      "SSE: unexpected status 500", "SSE: reconnecting in 20ms...",
                                      "SSE: unexpected status 500", "SSE: reconnecting in 40ms..."}));
}

TEST(EventStream, OverlongLineIsALostConnection) {
  RunServer rs;
  LogCapture log;
  auto client = makeClient(base(*rs.srv));
  auto ctx = Context::background();
  Client::Trigger trigger(ctx);
  // Pushed before the client connects, so it is the first thing on the stream. 70000 bytes exceed
  // the splitter's default limit of 65536.
  rs.push(std::string(70000, 'x') + "\n");
  // The overflow is reported as an ordinary end of the stream, so the caller reconnects as after a
  // dropped connection and does not treat the client as removed.
  EXPECT_EQ(client->connectSSE(ctx, trigger), ferrovel::SseOutcome::ended);
  EXPECT_EQ(log.count("SSE: connection lost: bufio.Scanner: token too long"), 1);
}
