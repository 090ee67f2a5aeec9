/*
 * Installs the client under the user's local application data and registers it to start at logon.
 * CopyBinary puts the running executable in place and calls EnsureBinInPath, which edits the user
 * PATH through PowerShell. installWindowsService is a separate step that takes the path of an
 * executable, writes a script beside it and creates a scheduled task that runs the script. Each
 * stops at its first hard failure and leaves earlier results where they are, while a failed PATH
 * edit only prints advice.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "cli/service.hpp"
#include "cli/output.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Must equal serviceTaskName("client"), or the status, control and removal code would look for
// another task.
constexpr std::string_view taskName = "FerrovelClient";
constexpr std::string_view launcherName = "ferrovel-start.vbs";

constexpr std::string_view adminCheck =
    "[bool]([Security.Principal.WindowsPrincipal] "
    "[Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole("
    "[Security.Principal.WindowsBuiltInRole]::Administrator)";


// Streams report only that they failed; the reason is taken from errno, which callers clear
// beforehand so that an old value is not reported.
std::string errnoText(int err) { return platform::os_error_text(std::error_code(err, std::generic_category())); }

// The operation, the path and the reason, as file errors read everywhere
// else in the program ("open C:\...\ferrovel.exe: permission denied").
std::string pathError(std::string_view op, std::string_view path, const std::string& reason) {
  return fmt::format("{} {}: {}", op, path, reason);
}

// Prints the failure line and, when the tool said anything, its trimmed
// output on a line of its own.
void reportToolFailure(std::string_view what, const platform::ProcessResult& r) {
  std::string text = fmt::format("{}: {}\n", what, r.error);
  const std::string said = std::string(support::trim_ascii_space(r.output));
  if (!said.empty()) text += said + "\n";
  cli::writeErr(text);
}

}  // namespace

std::string InstallBinPath(std::string_view name) {
  std::string base = platform::get_env("LOCALAPPDATA").value_or("");
  if (base.empty()) base = joinPath({platform::home_dir().value_or(""), "AppData", "Local"});
  return joinPath({base, name, std::string(name) + ".exe"});
}

std::string powershellLiteral(std::string_view text) {
  // PowerShell ends a single-quoted string at ' and at the typographic
  // single quotes U+2018..U+201B (UTF-8 E2 80 98..9B); a doubled one stands
  // for itself.
  std::string out = "'";
  // The text it's comes out as 'it''s'. The typographic quotes take three bytes, so that branch
  // copies all three twice and moves i by 2, with the loop adding the last step.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += "'";
  return out;
}

// Reads the stored user value, not the process PATH, which also holds machine-wide entries that
// would then be copied into the user's setting. An empty old value gives dir alone, without a
// leading semicolon.
std::string pathAppendCommand(std::string_view dir) {
  return "$dir = " + powershellLiteral(dir) +
         "; $old = [Environment]::GetEnvironmentVariable('Path', 'User')"
         "; if ($old) { $new = $old + ';' + $dir } else { $new = $dir }"
         "; [Environment]::SetEnvironmentVariable('Path', $new, 'User')";
}

std::string EnsureBinInPath(const std::string& dir) {
  const std::string path = platform::get_env("PATH").value_or("");
  const char sep = platform::list_separator();
  std::size_t start = 0;
  // Compares whole entries, so a longer path that merely starts with dir does not count. With PATH
  // "C:\A;C:\B" and dir "C:\B", the first pass compares positions 0 to 3, start moves to 5, and
  // the last entry matches.
  for (;;) {
    const std::size_t end = path.find(sep, start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, dir) == 0) return {};
    if (end == std::string::npos) break;
    start = end + 1;
  }

  const auto r = platform::run_process("powershell", {"-Command", pathAppendCommand(dir)});
  if (!r.ok()) {
    cli::writeErr(fmt::format("Failed to add {} to PATH: {}\nPlease add it manually.\n", dir, r.error));
    return {};
  }
  cli::writeOut(fmt::format("Added {} to user PATH.\n", dir));
  return "Restart your terminal to pick up the updated PATH.";
}

std::expected<InstalledBinary, std::string> CopyBinary(std::string_view name) {
  const auto self = platform::executable_path();
  if (!self) return std::unexpected("could not determine executable path: the system did not report it");
  std::error_code ec;
  const fs::path absolute = fs::absolute(platform::fs_path(*self), ec);
  if (ec) return std::unexpected("could not determine executable path: " + platform::os_error_text(ec));
  const auto u8 = absolute.u8string();
  const std::string source(u8.begin(), u8.end());
  const std::string dest = InstallBinPath(name);
  const std::string destDir = dirOf(dest);

  // Copying onto itself would open the running executable for truncation, so only the PATH entry
  // is checked.
  if (source == dest) {
    std::string note = EnsureBinInPath(destDir);
    return InstalledBinary{dest, std::move(note)};
  }

  fs::create_directories(platform::fs_path(destDir), ec);
  if (ec) return std::unexpected("failed to create directory: " + pathError("mkdir", destDir, platform::os_error_text(ec)));

  errno = 0;
  std::ifstream in(platform::fs_path(source), std::ios::binary);
  if (!in) return std::unexpected("failed to open source: " + pathError("open", source, errnoText(errno)));

  errno = 0;
  std::ofstream out(platform::fs_path(dest), std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("failed to create destination: " + pathError("open", dest, errnoText(errno)));
  fs::permissions(platform::fs_path(dest),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);

  char buf[64 * 1024];
  // The last read usually comes up short and sets the end and fail flags, but gcount still tells
  // how many bytes arrived, so they are written before the loop ends. A file of 150000 bytes goes
  // out as 65536, 65536 and 18928.
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    if (n > 0) {
      errno = 0;
      if (!out.write(buf, n)) return std::unexpected("failed to copy binary: " + pathError("write", dest, errnoText(errno)));
    }
  }
  if (in.bad()) return std::unexpected("failed to copy binary: " + pathError("read", source, errnoText(errno)));
  errno = 0;
  // Closing flushes what is still buffered, so a full disk may show up only here.
  out.close();
  if (!out) return std::unexpected("failed to copy binary: " + pathError("write", dest, errnoText(errno)));

  cli::writeOut(fmt::format("Installed binary to {}\n", dest));
  std::string note = EnsureBinInPath(destDir);
  return InstalledBinary{dest, std::move(note)};
}

bool IsWindowsAdministrator() {
  const auto r = platform::run_process("powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(adminCheck)},
                                       platform::ProcessOutput::stdout_only);
  if (!r.ok()) return false;
  std::string answer = std::string(support::trim_ascii_space(r.output));
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "true";
}

std::string launcherScript(std::string_view exePath) {
  // A Windows path holds no double quote; should one ever appear, it is
  // doubled so that it cannot end the VBScript string.
  std::string quoted;
  for (char c : exePath) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  // For C:\x.exe the second line is WshShell.Run """C:\x.exe"" connect", 0, False. In VBScript a
  // doubled quote inside a string is one quote, so the path reaches the shell quoted and may hold
  // spaces. The 0 hides the window and False returns without waiting for the client.
  return fmt::format("Set WshShell = CreateObject(\"WScript.Shell\")\r\nWshShell.Run \"\"\"{}\"\" connect\", 0, False",
                     quoted);
}

bool installWindowsService(const std::string& exePath) {
  // Checked before anything is changed, so a refusal leaves an existing task and launcher alone.
  if (!IsWindowsAdministrator()) {
    cli::writeErr(
        "Installing the background service requires Administrator privileges.\n"
        "Right-click PowerShell \xE2\x86\x92 'Run as Administrator', then run:\n"
        "  ferrovel install-service\n");
    return false;
  }

  const std::string task(taskName);
  // The result is ignored because a first install has no task to delete.
  platform::run_process("schtasks", {"/Delete", "/TN", task, "/F"});

  const std::string launcher = joinPath({dirOf(exePath), launcherName});
  {
    errno = 0;
    std::ofstream script(platform::fs_path(launcher), std::ios::binary | std::ios::trunc);
    std::string failure;
    if (!script) {
      failure = pathError("open", launcher, errnoText(errno));
    } else {
      const std::string content = launcherScript(exePath);
      script.write(content.data(), static_cast<std::streamsize>(content.size()));
      errno = 0;
      script.close();
      if (!script) failure = pathError("write", launcher, errnoText(errno));
    }
    if (!failure.empty()) {
      cli::writeErr(fmt::format("Failed to write launcher script: {}\n", failure));
      return false;
    }
    std::error_code ec;
    fs::permissions(platform::fs_path(launcher),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  }

  // The launcher path is quoted for wscript.exe since it may hold spaces. LIMITED makes the client
  // run without elevated rights although this function demands them, and /F replaces a task of the
  // same name without asking.
  const auto created = platform::run_process(
      "schtasks",
      {"/Create", "/SC", "ONLOGON", "/TN", task, "/TR", fmt::format("wscript.exe \"{}\"", launcher), "/RL", "LIMITED", "/F"},
      platform::ProcessOutput::combined);
  if (!created.ok()) {
    reportToolFailure("Failed to create scheduled task", created);
    return false;
  }

  // Starts the client now rather than at the next logon; on failure the created task stays
  // registered.
  const auto started = platform::run_process("schtasks", {"/Run", "/TN", task}, platform::ProcessOutput::combined);
  if (!started.ok()) {
    reportToolFailure("Failed to start task", started);
    return false;
  }

  cli::writeOut(fmt::format(
      "Scheduled task '{0}' created and started.\n"
      "It will run automatically at logon.\n"
      "To stop:   schtasks /End /TN {0}\n"
      "To remove: schtasks /Delete /TN {0} /F\n",
      task));
  return true;
}

}  // namespace cli
