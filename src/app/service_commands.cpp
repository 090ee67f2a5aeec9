// The background-service commands: install-service, start, stop, restart,
// uninstall, and the first run when a configuration already exists.

#include <cstdio>
#include <string>

#include "app/commands.hpp"
#include "cli/output.hpp"
#include "cli/service.hpp"
#include "ferrovel/control/config.hpp"

namespace app {
namespace {

constexpr std::string_view serviceName = "client";
constexpr std::string_view programName = "ferrovel";


}  // namespace

// Copies the executable first, then registers the service for the copy's path rather than the path
// this process was started from. On false, connectClient carries on in the current terminal.
bool installService() {
  cli::writeOut("Installing as system service...\n");
  const auto installed = cli::CopyBinary(programName);
  if (!installed) {
    cli::writeErr("Failed to install binary: " + installed.error() + "\n");
    return false;
  }
  const bool ok = cli::installWindowsService(installed->path);
  // The note is held back until the service is installed, so a failed installation does not show
  // it.
  if (ok && !installed->note.empty()) {
    const std::string rule(64, '=');
    cli::writeOut("\n" + rule + "\n" + installed->note + "\n" + rule + "\n");
  }
  return ok;
}

void firstRunWithConfig() {
  // A service that is installed but stopped also ends here: it gets the usage text and is not
  // started.
  if (cli::ServiceStatus(serviceName) != cli::ServiceNotInstalled) {
    cli::writeOut(usageText);
    return;
  }
  cli::writeOut("Config found. Installing background service...\n");
  installService();
}

void serviceControlCommand(const std::string& word) {
  // A missing configuration only skips the update notice; the control word is still carried out.
  if (const auto config = ferrovel::loadClientConfig()) maybePromptUpdate(*config);
  cli::ServiceControl(serviceName, word);
}

void uninstallCommand() { cli::UninstallService(serviceName, programName); }

void installServiceCommand() { installService(); }

}  // namespace app
