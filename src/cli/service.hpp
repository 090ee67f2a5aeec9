#pragma once

// The background service: the installed executable, its PATH entry, the
// logon task that starts it through a hidden launcher, and the task's
// control and removal. Windows tools (schtasks, tasklist, taskkill,
// powershell) are run by name through PATH.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cli {

using namespace std::chrono_literals;

// The waits of the service functions. Production code uses the defaults;
// tests pass shorter ones.
struct ServiceTimings {
  std::chrono::milliseconds upDeadline = 12s;       // reportServiceUp gives up after this
  std::chrono::milliseconds upPoll = 150ms;         // and polls this often
  std::chrono::milliseconds restartPause = 300ms;   // between ending and starting the task
  std::chrono::milliseconds uninstallPause = 1s;    // between ending processes and deleting the task
};

// Service states reported by windowsServiceStatus.
inline constexpr int ServiceNotInstalled = 0;
inline constexpr int ServiceInstalled = 1;  // the task exists, the client is not running
inline constexpr int ServiceRunning = 2;

// ---- paths -----------------------------------------------------------------

// The parts joined with the system's path separator; empty parts are
// skipped and no separator is doubled at a join.
std::string joinPath(std::initializer_list<std::string_view> parts);

// Everything before the last path separator ("." when there is none; the
// root itself for a file directly under it).
std::string dirOf(std::string_view path);

// ---- installation ----------------------------------------------------------

// LOCALAPPDATA (or HOME\AppData\Local when it is empty), then NAME, then
// NAME.exe.
std::string InstallBinPath(std::string_view name);

struct InstalledBinary {
  std::string path;  // the installed executable
  std::string note;  // a line for the user, possibly empty
};

// Copies the running executable to InstallBinPath(name) (nothing is copied
// when it already runs from there) and makes sure the directory is on the
// user's PATH. Errors: "could not determine executable path: %v",
// "failed to create directory: %v", "failed to open source: %v",
// "failed to create destination: %v", "failed to copy binary: %v". Nothing
// is rolled back on a failure.
std::expected<InstalledBinary, std::string> CopyBinary(std::string_view name);

// Adds dir to the user-level PATH through PowerShell unless the process's
// PATH already lists it. Returns the note "Restart your terminal to pick up
// the updated PATH." when it was added, else an empty text.
std::string EnsureBinInPath(const std::string& dir);

// dir as a PowerShell single-quoted literal: every quote character that
// PowerShell accepts as a single quote (' and U+2018 to U+201B) is doubled,
// so nothing in dir is expanded or ends the literal.
std::string powershellLiteral(std::string_view text);

// The PowerShell command that appends dir to the user-level Path.
std::string pathAppendCommand(std::string_view dir);

// True when the current process runs with administrator rights (asked of
// PowerShell; false when PowerShell cannot answer).
bool IsWindowsAdministrator();

// The launcher script's exact bytes for the installed executable.
std::string launcherScript(std::string_view exePath);

// Deletes an old task, writes the launcher beside the executable, creates
// the logon task and starts it. Prints its progress and failures; returns
// whether the task was created and started.
bool installWindowsService(const std::string& exePath);

// ---- control and removal ---------------------------------------------------

// "Ferrovel" and the service name with its first letter in upper case.
std::string serviceTaskName(std::string_view service);

// ServiceRunning, ServiceInstalled or ServiceNotInstalled.
int windowsServiceStatus(std::string_view service);

// Waits until the client runs and prints "NAME service VERBed."; ends the
// process with status 1 when it does not appear in time.
void reportServiceUp(std::string_view service, std::string_view verb, const ServiceTimings& timings = {});

// "start", "stop" or "restart" on the task; ends the process through Fail
// when the Task Scheduler refuses. Other words do nothing.
void windowsServiceControl(std::string_view service, std::string_view action, const ServiceTimings& timings = {});

// Ends the task and every other client process and deletes the task.
void uninstallWindowsService(std::string_view service, const ServiceTimings& timings = {});

// uninstallWindowsService, then removes the installed executable and (for
// "client") the configuration directory. Never stops on a failure.
void UninstallService(std::string_view service, std::string_view binName, const ServiceTimings& timings = {});

// The system-neutral names used by the rest of the program.
int ServiceStatus(std::string_view service);
bool IsServiceRunning(std::string_view service);
void ServiceControl(std::string_view service, std::string_view action, const ServiceTimings& timings = {});

}  // namespace cli
