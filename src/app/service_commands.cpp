// The background-service commands: install-service, start, stop, restart,
// uninstall, and the first run when a configuration already exists.

#include <cstdio>
#include <string>

#include "app/commands.hpp"
#include "cli/service.hpp"
#include "ferrovel/control/config.hpp"

namespace app {
namespace {

constexpr std::string_view serviceName = "client";
constexpr std::string_view programName = "ferrovel";

void writeOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace

bool installService() {
  writeOut("Installing as system service...\n");
  const auto installed = cli::CopyBinary(programName);
  if (!installed) {
    writeErr("Failed to install binary: " + installed.error() + "\n");
    return false;
  }
  const bool ok = cli::installWindowsService(installed->path);
  if (ok && !installed->note.empty()) {
    const std::string rule(64, '=');
    writeOut("\n" + rule + "\n" + installed->note + "\n" + rule + "\n");
  }
  return ok;
}

void firstRunWithConfig() {
  if (cli::ServiceStatus(serviceName) != cli::ServiceNotInstalled) {
    writeOut(usageText);
    return;
  }
  writeOut("Config found. Installing background service...\n");
  installService();
}

void serviceControlCommand(const std::string& word) {
  if (const auto config = ferrovel::loadClientConfig()) maybePromptUpdate(*config);
  cli::ServiceControl(serviceName, word);
}

void uninstallCommand() { cli::UninstallService(serviceName, programName); }

void installServiceCommand() { installService(); }

}  // namespace app
