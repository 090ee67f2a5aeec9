#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/build_info.hpp"
#include "app/commands.hpp"
#include "app/config_prompt.hpp"
#include "app/version_check.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "ferrovel/control/client.hpp"
#include "ferrovel/control/config.hpp"
#include "ferrovel/core/context.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"
#include "support/flags.hpp"

namespace app {

namespace {


[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // Tunnel workers are not waited for: their sessions end with the process.
  // _Exit keeps static destructors from running under their feet.
  std::_Exit(status);
}

}  // namespace

void connectClient(const Args& args) {
  Args flags_args = args;
  if (!flags_args.empty() && flags_args.front() == "connect") flags_args.erase(flags_args.begin());

  std::string server, token, clientName, certDir, acmeEmail, acmeCa, dnsServer;
  bool acmeUseStaging = false, behindProxy = false;
  support::FlagSet fs("ferrovel");
  fs.String("server", &server, "", "ferrovel server");
  fs.String("token", &token, "", "Access token");
  fs.String("client-name", &clientName, "", "Client name");
  fs.String("cert-dir", &certDir, "", "TLS cert directory");
  fs.String("acme-email", &acmeEmail, "", "Email for ACME (ie Let's Encrypt)");
  fs.Bool("acme-use-staging", &acmeUseStaging, false, "Use ACME (ie Let's Encrypt) staging servers");
  fs.String("acme-certificate-authority", &acmeCa, "", "URI for ACME Certificate Authority");
  fs.String("dns-server", &dnsServer, "", "Custom DNS server");
  fs.Bool("behind-proxy", &behindProxy, false, "Whether we're running behind another reverse proxy");
  if (auto parsed = fs.parse(flags_args); !parsed) {
    cli::writeErr(fs.report(parsed.error()));
    std::exit(parsed.error().kind == support::FlagError::Kind::help ? 0 : 2);
  }

  // Text flags that were not given take the stored values; the two switches
  // only ever come from the command line.
  const auto stored = ferrovel::loadClientConfig();
  if (stored) {
    auto merge = [](std::string& flag, const std::string& value) {
      if (flag.empty()) flag = value;
    };
    merge(server, stored->ServerAddr);
    merge(token, stored->Token);
    merge(clientName, stored->ClientName);
    merge(certDir, stored->CertDir);
    merge(acmeEmail, stored->AcmeEmail);
    merge(acmeCa, stored->AcmeCa);
    merge(dnsServer, stored->DnsServer);
  }
  if (server.empty()) server = build_info::defaultServer;

  // Unlike promptConfig, only what is still missing is asked for, and the
  // answers are not saved when a configuration exists.
  if (token.empty()) {
    token = ask(standardConsole(), "Token: ");
    if (token.empty()) cli::Fail("Token is required");
  }
  if (clientName.empty()) {
    const std::string fallback = defaultClientName(platform::host_name());
    std::string answer = ask(standardConsole(), "Client name [" + fallback + "]: ");
    clientName = answer.empty() ? fallback : answer;
  }

  ferrovel::ClientConfig config;
  config.ServerAddr = server;
  config.Token = token;
  config.ClientName = clientName;
  config.CertDir = certDir;
  config.AcmeEmail = acmeEmail;
  config.AcmeUseStaging = acmeUseStaging;
  config.AcmeCa = acmeCa;
  config.DnsServer = dnsServer;
  config.BehindProxy = behindProxy;

  if (!stored) {
    if (auto saved = saveClientConfig(config); !saved) cli::writeErr("Warning: " + saved.error() + "\n");
    if (installService()) {
      cli::writeOut("The service is now running in the background.\n");
      return;
    }
    cli::writeOut("Service installation failed. Continuing in the current terminal.\n");
  }

  config.Version = build_info::Version;

  if (!isDevelopmentVersion(config.Version)) {
    auto check = checkVersion(config.ServerAddr, "");
    if (check && *check) {
      const auto& reply = **check;
      if (reply.UpdateRequired) {
        cli::writeErr("FATAL: Client v" + reply.CurrentVersion + " must be updated to v" + reply.LatestVersion +
                  ". Run 'ferrovel update'.\n");
        end_process(1);
      }
      if (reply.UpdateAvailable)
        cli::writeErr("Update available: v" + reply.CurrentVersion + " \xE2\x86\x92 v" + reply.LatestVersion +
                  ". Run 'ferrovel update'.\n");
    }
  }

  // From here on interrupts and termination requests only cancel the run.
  const ferrovel::Context runCtx = ferrovel::Context::background();
  auto watch = platform::watch_interrupts([runCtx] { runCtx.cancel(); });

  auto client = ferrovel::NewClient(config);
  if (!client) {
    cli::writeErr(client.error().message + "\n");
    end_process(1);
  }
  // The client lives until the process ends: workers may still be using it
  // while the process goes down.
  ferrovel::Client* c = client->release();

  auto ran = c->Run(runCtx);
  if (!ran) {
    if (runCtx.cancelled()) {
      cli::writeErr("Shutting down...\n");
      end_process(0);
    }
    cli::writeErr(ran.error().message + "\n");
    end_process(1);
  }
  watch.reset();
  end_process(0);
}

}  // namespace app
