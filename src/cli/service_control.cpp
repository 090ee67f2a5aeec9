/*
 * Controls and removes the background client by running schtasks, tasklist and taskkill and
 * judging their results. The status check looks for a client process first and only then for the
 * scheduled task; starting and restarting go through the task and then poll that status until the
 * client appears or the deadline passes. Removal ends the task and the processes before it deletes
 * the task, the executable and the configuration. A refused start or stop ends the program,
 * whereas removal reports failures and carries on.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "cli/service.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/duration.hpp"
#include "support/names.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Must be all lower case, since windowsServiceStatus looks for it in lower-cased output.
constexpr std::string_view imageName = support::kExeName;


// Keeps the asking process out of the search and the forced end, so that
// these commands work from the installed executable itself.
std::string notMe() { return fmt::format("PID ne {}", platform::process_id()); }

platform::ProcessResult schtasks(std::string_view verb, std::string_view task) {
  return platform::run_process("schtasks", {std::string(verb), "/TN", std::string(task)});
}

}  // namespace

// "client" becomes "FerrovelClient", the name installWindowsService registers; an empty service
// leaves just "Ferrovel".
std::string serviceTaskName(std::string_view service) {
  std::string name(service);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return "Ferrovel" + name;
}

// The process search ignores the service name, which matters only for the task query. A running
// client therefore counts as ServiceRunning even when no task exists, and a failed tasklist falls
// through to the query.
int windowsServiceStatus(std::string_view service) {
  const auto search = platform::run_process(
      "tasklist", {"/FI", "IMAGENAME eq " + std::string(imageName), "/FI", notMe(), "/NH"},
      platform::ProcessOutput::combined);
  if (search.ok()) {
    std::string lower = search.output;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // With no match the tool prints an information line without the name.
    if (lower.find(imageName) != std::string::npos) return ServiceRunning;
  }
  return schtasks("/Query", serviceTaskName(service)).ok() ? ServiceInstalled : ServiceNotInstalled;
}

int ServiceStatus(std::string_view service) { return windowsServiceStatus(service); }

bool IsServiceRunning(std::string_view service) { return ServiceStatus(service) == ServiceRunning; }

// The steady clock keeps the wait unaffected by changes to the system time. The defaults of 12 s
// and 150 ms allow about 80 checks at most, fewer in practice because each one runs tools. The
// verb gets "ed" appended, so "start" prints as "started".
void reportServiceUp(std::string_view service, std::string_view verb, const ServiceTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.upDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsServiceRunning(service)) {
      cli::writeOut(fmt::format("{} service {}ed.\n", service, verb));
      return;
    }
    std::this_thread::sleep_for(timings.upPoll);
  }
  cli::writeErr(fmt::format(
      "{} service did not come up after {} within {}. Run 'ferrovel status' or check service logs.\n", service, verb,
      support::format_duration(timings.upDeadline)));
  std::fflush(stderr);
  std::exit(1);
}

void windowsServiceControl(std::string_view service, std::string_view action, const ServiceTimings& timings) {
  const std::string task = serviceTaskName(service);
  if (action == "stop") {
    const auto r = schtasks("/End", task);
    // Fail does not return, so the success line is reached only after schtasks succeeded.
    if (!r.ok()) Fail(fmt::format("Failed to stop {} service: {}", service, r.error));
    cli::writeOut(fmt::format("{} service stopped.\n", service));
  } else if (action == "start") {
    const auto r = schtasks("/Run", task);
    if (!r.ok()) Fail(fmt::format("Failed to start {} service: {}", service, r.error));
    reportServiceUp(service, "start", timings);
  } else if (action == "restart") {
    // A task that was not running cannot be ended; that is fine here.
    schtasks("/End", task);
    std::this_thread::sleep_for(timings.restartPause);
    const auto r = schtasks("/Run", task);
    if (!r.ok()) Fail(fmt::format("Failed to restart {} service: {}", service, r.error));
    reportServiceUp(service, "restart", timings);
  }
}

void ServiceControl(std::string_view service, std::string_view action, const ServiceTimings& timings) {
  windowsServiceControl(service, action, timings);
}

// The first two results are ignored because there may be nothing to end. The pause gives killed
// processes time to exit, as Windows will not delete an executable that is still running.
void uninstallWindowsService(std::string_view service, const ServiceTimings& timings) {
  const std::string task = serviceTaskName(service);
  schtasks("/End", task);
  platform::run_process("taskkill", {"/F", "/IM", std::string(imageName), "/FI", notMe()});
  std::this_thread::sleep_for(timings.uninstallPause);
  const auto r = platform::run_process("schtasks", {"/Delete", "/TN", task, "/F"});
  if (!r.ok()) {
    cli::writeErr(fmt::format("Failed to remove scheduled task '{}': {}\n", task, r.error));
  } else {
    cli::writeOut(fmt::format("Removed scheduled task '{}'\n", task));
  }
}

void UninstallService(std::string_view service, std::string_view binName, const ServiceTimings& timings) {
  uninstallWindowsService(service, timings);

  const std::string bin = InstallBinPath(binName);
  std::error_code ec;
  // A file that is already absent gives false without an error, so nothing is printed for it.
  const bool removed = fs::remove(platform::fs_path(bin), ec);
  if (ec) {
    cli::writeErr(fmt::format("Failed to remove {}: remove {}: {}\n", bin, bin, platform::os_error_text(ec)));
  } else if (removed) {
    cli::writeOut(fmt::format("Removed {}\n", bin));
  }

  if (service == "client") {
    const std::string dir = joinPath({platform::home_dir().value_or(""), support::kConfigDirName});
    // A successful call clears ec, so a failed removal above is not reported again here.
    fs::remove_all(platform::fs_path(dir), ec);
    if (ec) {
      cli::writeErr(fmt::format("Failed to remove {}: unlinkat {}: {}\n", dir, dir, platform::os_error_text(ec)));
    } else {
      cli::writeOut(fmt::format("Removed {}\n", dir));
    }
  }

  cli::writeOut(fmt::format("{} service uninstalled.\n", service));
}

}  // namespace cli
