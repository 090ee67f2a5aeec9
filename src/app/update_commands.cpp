// The `update` and `upgrade` commands and the install sequence behind them.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "app/build_info.hpp"
#include "app/commands.hpp"
#include "app/spinner.hpp"
#include "app/update.hpp"
#include "app/version_check.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "cli/service.hpp"
#include "ferrovel/core/api.hpp"
#include "ferrovel/control/config.hpp"
#include "platform/files.hpp"
#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/quote.hpp"
#include "updatesig/updatesig.hpp"

namespace app {
namespace {


std::filesystem::path fsPath(std::string_view utf8) { return platform::fs_path(utf8); }

std::string errorText(const std::error_code& ec) { return platform::os_error_text(ec); }

std::string writeExecutableFile(const std::string& path, const std::string& bytes) {
  const auto p = fsPath(path);
  errno = 0;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return "open " + path + ": " + errorText(std::error_code(errno ? errno : EIO, std::generic_category()));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) return "write " + path + ": " + errorText(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::error_code ec;
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(0755), ec);
  return {};
}

std::string removeFile(const std::string& path) {
  auto r = platform::remove_file(path);
  return r ? std::string() : r.error();
}

std::string renameFile(const std::string& from, const std::string& to) {
  auto r = platform::rename_file(from, to);
  return r ? std::string() : r.error();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(fsPath(path), ec);
}

}  // namespace

std::optional<std::string> updateTrack(std::string_view word) {
  if (word == "latest") return std::string("available");
  if (word == "available" || word == "beta") return std::string(word);
  return std::nullopt;
}

bool isConsent(std::string_view line) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "y" || lower == "yes";
}

std::optional<std::string> readAnswerLine(std::FILE* in) {
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return std::nullopt;
  return line;
}

std::expected<std::string, std::string> fetchLimited(ferrovel::HttpClient& client, const std::string& url,
                                                     std::size_t limit) {
  std::string body;
  bool tooLarge = false;
  ferrovel::HttpCallbacks callbacks;
  callbacks.on_head = [&](const ferrovel::HttpResponse& head) {
    if (head.status != 200) return false;
    // Room for the announced length up front, never beyond the limit + 1.
    const std::string length = head.header("Content-Length");
    if (!length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        length.size() < 19) {
      body.reserve(std::min<std::size_t>(std::stoull(length), limit + 1));
    }
    return true;
  };
  callbacks.on_body = [&](std::string_view chunk) {
    const std::size_t take = std::min(chunk.size(), limit + 1 - body.size());
    if (body.size() + take > body.capacity()) {
      body.reserve(std::min(std::max(body.capacity() * 2, body.size() + take), limit + 1));
    }
    body.append(chunk.substr(0, take));
    if (body.size() > limit) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  auto reply = client.send(ferrovel::HttpRequest{"GET", url, {}, {}}, nullptr, callbacks);
  if (tooLarge) return std::unexpected(url + " is larger than expected");
  if (!reply) return std::unexpected(reply.error().message);
  if (reply->status != 200) return std::unexpected("HTTP " + std::to_string(reply->status) + " for " + url);
  return body;
}

std::expected<SignedUpdate, std::string> downloadSignedUpdate(const std::string& url, std::size_t signatureLimit,
                                                              std::size_t executableLimit,
                                                              std::chrono::milliseconds stallTimeout) {
  ferrovel::HttpSettings settings;
  // No limit on the whole download (a slow link still gets there), but one
  // on silence: a server that stops sending ends it.
  settings.timeout = std::chrono::milliseconds(0);
  settings.stall_timeout = stallTimeout;
  settings.follow_redirects = true;
  settings.max_redirects = 10;
  ferrovel::HttpClient client(settings);
  SignedUpdate update;
  auto signature = fetchLimited(client, url + ".sig", signatureLimit);
  if (!signature) return std::unexpected("could not fetch the update's signature: " + signature.error());
  update.signature = std::move(*signature);
  auto executable = fetchLimited(client, url, executableLimit);
  if (!executable) return std::unexpected(executable.error());
  update.executable = std::move(*executable);
  return update;
}

std::expected<void, std::string> verifyUpdate(const std::string& executable, const std::string& signature,
                                              bool allowReinstall) {
  auto keys = updatesig::ParsePublicKeys(updatesig::splitKeyList(build_info::releaseKeys));
  if (!keys) return std::unexpected(keys.error());
  auto manifest =
      updatesig::Verify(*keys, signature, executable, updateExeName, build_info::Version, allowReinstall);
  if (!manifest) return std::unexpected(manifest.error());
  return {};
}

UpdateSteps defaultUpdateSteps() {
  UpdateSteps s;
  s.installPath = cli::InstallBinPath("ferrovel");
  s.pid = platform::process_id();
  s.pauseUnit = std::chrono::milliseconds(build_info::updatePauseMs);
  s.download = [](const std::string& url) { return downloadSignedUpdate(url); };
  s.verify = [](const SignedUpdate& u, bool allowReinstall) {
    return verifyUpdate(u.executable, u.signature, allowReinstall);
  };
  s.serviceRunning = [] { return cli::IsServiceRunning("client"); };
  s.serviceControl = [](std::string_view action) { cli::ServiceControl("client", action); };
  s.run = [](std::string_view program, const std::vector<std::string>& args, bool showOutput) {
    return platform::run_process(program, args,
                                 showOutput ? platform::ProcessOutput::inherit : platform::ProcessOutput::discard)
        .error;
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.writeExecutable = writeExecutableFile;
  s.remove = removeFile;
  s.rename = renameFile;
  s.exists = fileExists;
  s.spinner = [](std::string message) {
    auto spin = std::make_shared<spinner>(startSpinner(std::move(message)));
    return std::function<void()>([spin] { spin->stop(); });
  };
  s.out = cli::writeOut;
  s.err = cli::writeErr;
  return s;
}

std::expected<void, std::string> installUpdate(const UpdateSteps& steps, std::string_view server,
                                               std::string_view downloadURL, std::string_view version,
                                               bool allowReinstall) {
  const std::string base = ferrovel::baseURL(server);
  auto url = resolveUpdateURL(base, downloadURL);
  if (!url) return std::unexpected(url.error());

  const std::string installed = steps.installPath;
  const std::string staging = installed + ".update";
  {
    std::error_code ec;  // a failure shows up when the staging file is written
    std::filesystem::create_directories(fsPath(installed).parent_path(), ec);
  }

  auto stopSpinner = steps.spinner("Downloading v" + std::string(version) + "...");
  auto update = steps.download(*url);
  stopSpinner();
  if (!update) return std::unexpected("Failed to download update: " + update.error());

  if (auto ok = steps.verify(*update, allowReinstall); !ok) {
    return std::unexpected("Update rejected, nothing was changed: " + ok.error());
  }

  if (auto e = steps.writeExecutable(staging, update->executable); !e.empty()) {
    steps.remove(staging);
    return std::unexpected("Failed to write update: " + e);
  }
  // The bytes are on disk now; do not keep a second copy in memory while
  // the tools run.
  update->executable = std::string();

  const bool wasRunning = steps.serviceRunning();
  if (wasRunning) {
    steps.out("Stopping service...\n");
    steps.serviceControl("stop");
    steps.sleep(2 * steps.pauseUnit);
  }

  steps.run("taskkill", {"/F", "/IM", std::string(processImageName), "/FI", "PID ne " + std::to_string(steps.pid)},
            false);
  steps.sleep(steps.pauseUnit);

  steps.out("Running: scoop update && scoop update ferrovel\n");
  if (auto e = steps.run("cmd", {"/C", "scoop update && scoop update ferrovel"}, true); !e.empty()) {
    steps.err("warning: scoop update failed (" + e + "); updating the service binary anyway.\n");
  }

  // Windows refuses to delete the image of a running program (this command
  // itself, when it runs from the installed copy), but lets it be renamed:
  // the old copy then steps aside and is removed on a later start.
  const std::string aside = replacedExecutablePath(installed);
  bool replaced = false;
  for (int attempt = 1; attempt <= 5 && !replaced; ++attempt) {
    bool setAside = false;
    if (!steps.remove(installed).empty() && steps.exists(installed)) {
      setAside = steps.rename(installed, aside).empty();
    }
    if (steps.rename(staging, installed).empty()) {
      replaced = true;
    } else {
      // The old copy goes back to its name, so a failed attempt changes
      // nothing.
      if (setAside && !steps.exists(installed)) steps.rename(aside, installed);
      steps.sleep(attempt * steps.pauseUnit);
    }
  }
  if (!replaced) {
    const std::string hint = "Failed to replace binary. Try running as Administrator.";
    if (steps.exists(installed) || !steps.exists(staging)) {
      steps.remove(staging);
      return std::unexpected(hint);
    }
    // The old executable is gone; the staging file is the only copy of the
    // program now, so it stays where the user can take it.
    const std::string move = platform::path_separator() == '\\' ? "move /Y" : "mv -f";
    return std::unexpected(hint + "\nThe old executable was already removed; the new version is kept at " + staging +
                           ".\nMove it to " + installed + " to finish the update, for example:\n  " + move + " \"" +
                           staging + "\" \"" + installed + "\"");
  }

  steps.out("Updated to v" + std::string(version) + "\n");
  if (wasRunning) {
    steps.out("Restarting service...\n");
    steps.serviceControl("restart");
  }
  return {};
}

std::string replacedExecutablePath(std::string_view installed) { return std::string(installed) + ".old"; }

void removeReplacedExecutable(const std::string& installed) {
  // Still running (or held open by another copy): the next start tries again.
  (void)platform::remove_file(replacedExecutablePath(installed));
}

void performUpdate(std::string_view server, std::string_view downloadURL, std::string_view version,
                   bool allowReinstall) {
  if (auto ok = installUpdate(defaultUpdateSteps(), server, downloadURL, version, allowReinstall); !ok) {
    cli::Fail(ok.error());
  }
}

void updateCommand() {
  if (isDevelopmentVersion(build_info::Version)) {
    cli::writeOut("Dev build \xE2\x80\x94 update is not available. Build from source or download a release.\n");
    return;
  }
  cli::writeOut("Run: scoop update && scoop update ferrovel\n");
}

void upgradeCommand(const std::string& word) {
  if (isDevelopmentVersion(build_info::Version)) {
    cli::writeOut("Dev build \xE2\x80\x94 upgrade is not available. Build from source or download a release.\n");
    return;
  }
  const auto track = updateTrack(word);
  if (!track) cli::Fail("Unknown track " + support::quote(word) + ". Use 'latest' or 'beta'.");

  std::string server = build_info::defaultServer;
  if (auto config = ferrovel::loadClientConfig(); config && !config->ServerAddr.empty()) server = config->ServerAddr;

  auto spin = startSpinner("Checking for upgrades...");
  auto reply = checkVersion(server, *track);
  spin.stop();
  if (!reply) cli::Fail("Failed to check for upgrades: " + reply.error());
  if (!*reply) cli::Fail("No version information available.");
  const VersionCheckResponse& info = **reply;

  if (info.LatestVersion.empty()) {
    cli::writeOut("No " + word + " version available.\n");
    return;
  }
  if (!info.UpdateAvailable) {
    cli::writeOut("You are already on the latest version (v" + info.CurrentVersion +
             "). Do you wish to re-install? [y/N]: ");
    const auto answer = readAnswerLine(stdin);
    if (!answer || !isConsent(*answer)) return;
  } else if (info.UpdateType == "major") {
    cli::writeOut("You are about to switch to the latest " + std::string(*track == "beta" ? "beta" : "non-beta") +
             " version (v" + info.LatestVersion + "). Are you sure? [y/N]: ");
    const auto answer = readAnswerLine(stdin);
    if (!answer || !isConsent(*answer)) {
      cli::writeOut("Upgrade cancelled.\n");
      return;
    }
  } else {
    cli::writeOut("Upgrading to the latest version (v" + info.LatestVersion + ")\n");
  }
  performUpdate(server, info.DownloadURL, info.LatestVersion, !info.UpdateAvailable);
}

}  // namespace app
