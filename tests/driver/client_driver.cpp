// Runs the long-running client (what `connect` runs) with every time
// constant of the control plane and of the tunnel sessions given on the
// command line, so that the fault and soak tests see the back-offs at work
// in seconds rather than minutes.
//
//   ferrovel_client_driver --server ADDR --token TOKEN --client-name NAME [options]
//     --cert-dir DIR / --acme-ca URL / --acme-email TEXT / --dns-server HOST
//     --backoff-ms N / --backoff-max-ms N       worker and event-stream back-off
//     --reconcile-ms N / --reconcile-jitter-ms N  periodic reconcile
//     --long-session-ms N / --teardown-ms N
//     --dial-timeout-ms N / --handshake-timeout-ms N
//     --keepalive-interval-ms N / --keepalive-timeout-ms N
//     --stalled-target-ms N                      a relay's target that takes no data
//     --http-timeout-ms N                        the control-plane requests' time-out
// Runs until SIGINT/SIGTERM or until standard input reaches its end; exit
// status 0 then, 1 with the error when the run ends by itself.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ferrovel/control/client.hpp"
#include "ferrovel/control/config.hpp"
#include "ferrovel/core/context.hpp"
#include "ferrovel/core/http_client.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  ferrovel::ClientConfig config;
  config.Version = "dev";
  std::map<std::string, long> ms;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--server") config.ServerAddr = v;
    else if (a == "--token") config.Token = v;
    else if (a == "--client-name") config.ClientName = v;
    else if (a == "--cert-dir") config.CertDir = v;
    else if (a == "--acme-ca") config.AcmeCa = v;
    else if (a == "--acme-email") config.AcmeEmail = v;
    else if (a == "--dns-server") config.DnsServer = v;
    else if (a.ends_with("-ms")) ms[a] = std::stol(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto made = ferrovel::NewClient(config);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }
  ferrovel::Client* c = made->release();  // lives until the process ends, as in connect
  auto set = [&](const char* name, std::chrono::nanoseconds& field) {
    if (auto it = ms.find(name); it != ms.end()) field = std::chrono::milliseconds(it->second);
  };
  set("--backoff-ms", c->timings.backoffStart);
  set("--backoff-max-ms", c->timings.backoffMax);
  set("--reconcile-ms", c->timings.reconcileBase);
  set("--reconcile-jitter-ms", c->timings.reconcileJitter);
  set("--long-session-ms", c->timings.longSession);
  set("--teardown-ms", c->timings.teardownBound);
  set("--dial-timeout-ms", c->sessionTimes.dialTimeout);
  set("--handshake-timeout-ms", c->sessionTimes.handshakeTimeout);
  set("--keepalive-interval-ms", c->sessionTimes.keepAliveInterval);
  set("--keepalive-timeout-ms", c->sessionTimes.keepAliveTimeout);
  set("--stalled-target-ms", c->sessionTimes.stalledTarget);
  if (auto it = ms.find("--http-timeout-ms"); it != ms.end()) {
    auto settings = ferrovel::settingsFor(ferrovel::HttpProfile::daemon);
    settings.timeout = std::chrono::milliseconds(it->second);
    c->httpClient = std::make_shared<ferrovel::HttpClient>(settings);
  }

  const ferrovel::Context ctx = ferrovel::Context::background();
  auto watch = platform::watch_interrupts([ctx] { ctx.cancel(); });
  std::thread([ctx] {
    char b[256];
    while (std::fread(b, 1, sizeof b, stdin) > 0) {
    }
    ctx.cancel();
  }).detach();
  auto ran = c->Run(ctx);
  std::fflush(nullptr);
  if (!ran && !ctx.cancelled()) {
    std::fprintf(stderr, "%s\n", ran.error().message.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}
