#pragma once

// Self-update: the `update` and `upgrade` commands' building blocks. The
// pure parts (track words, answers, the download URL rule, the bounded
// download) and the install sequence are separate from the commands so that
// tests drive them with their own steps and short waits.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_info.hpp"
#include "ferrovel/core/http_client.hpp"

#include "support/names.hpp"

namespace app {

// Release file name of the executable; the name a signature file must carry.
inline constexpr std::string_view updateExeName = "ferrovel-windows-amd64.exe";
// Process image name of running copies.
inline constexpr std::string_view processImageName = support::kExeName;
// Largest accepted signature file and executable, in bytes.
inline constexpr std::size_t maxSignatureBytes = 4096;
inline constexpr std::size_t maxExecutableBytes = 209715200;

// The track sent to the server for a word typed after `upgrade`: "latest"
// becomes "available"; "available" and "beta" stay. None for any other word.
std::optional<std::string> updateTrack(std::string_view word);

// Whether an answer line consents: lower-cased and trimmed it must be "y"
// or "yes".
bool isConsent(std::string_view line);

// One line from the stream without its line end; none at end of input with
// nothing read.
std::optional<std::string> readAnswerLine(std::FILE* in);

// The URL to download the executable from, given the control server's base
// URL and the download URL of the version record. Only the configured
// server is accepted (same scheme, same host and port ignoring case).
// Errors: "invalid update URL %q: %v", "invalid server URL %q: %v",
// "refusing update from %s: it is not the configured server %s".
std::expected<std::string, std::string> resolveUpdateURL(std::string_view baseURL, std::string_view downloadURL);

// GET url with client; the body when the status is 200 and it holds at most
// limit bytes. Never holds more than limit + 1 bytes of body. Errors:
// "HTTP %d for %s", "%s is larger than expected", the transport's text.
std::expected<std::string, std::string> fetchLimited(ferrovel::HttpClient& client, const std::string& url,
                                                     std::size_t limit);

struct SignedUpdate {
  std::string executable;
  std::string signature;
};

// The signature file (url + ".sig") and then the executable, each within its
// limit. The executable is not fetched when the signature fetch fails.
// Either fails when no byte arrives for stallTimeout (the transport's text
// "stalled: no data for %s"); there is no limit on the whole time.
// Errors: "could not fetch the update's signature: %v", fetchLimited's.
std::expected<SignedUpdate, std::string> downloadSignedUpdate(
    const std::string& url, std::size_t signatureLimit = maxSignatureBytes,
    std::size_t executableLimit = maxExecutableBytes,
    std::chrono::milliseconds stallTimeout = std::chrono::milliseconds(build_info::downloadStallMs));

// Verification with the compiled-in release keys, for the running version.
std::expected<void, std::string> verifyUpdate(const std::string& executable, const std::string& signature,
                                              bool allowReinstall);

// The steps performUpdate takes on the world. defaultUpdateSteps() wires the
// real ones; tests replace any of them.
struct UpdateSteps {
  std::string installPath;        // the installed executable
  long pid = 0;                   // this process, kept out of taskkill
  std::chrono::milliseconds pauseUnit{1000};  // 2 units after stopping, 1 after taskkill, n after attempt n
  std::function<std::expected<SignedUpdate, std::string>(const std::string& url)> download;
  std::function<std::expected<void, std::string>(const SignedUpdate&, bool allowReinstall)> verify;
  std::function<bool()> serviceRunning;
  std::function<void(std::string_view action)> serviceControl;  // may end the process
  // Runs a program by name; "" on success, else the reason ("exit status 1").
  std::function<std::string(std::string_view program, const std::vector<std::string>& args, bool showOutput)> run;
  std::function<void(std::chrono::milliseconds)> sleep;
  // File operations on the installed and staging paths; "" on success.
  std::function<std::string(const std::string& path, const std::string& bytes)> writeExecutable;
  std::function<std::string(const std::string& path)> remove;
  std::function<std::string(const std::string& from, const std::string& to)> rename;
  std::function<bool(const std::string& path)> exists;
  // Shows a progress line until the returned function is called.
  std::function<std::function<void()>(std::string message)> spinner;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

UpdateSteps defaultUpdateSteps();

// Downloads, verifies and installs the update; the error is the whole text
// for Fail. Nothing on disk changes before verification has passed (the
// installation directory may be created).
std::expected<void, std::string> installUpdate(const UpdateSteps& steps, std::string_view server,
                                               std::string_view downloadURL, std::string_view version,
                                               bool allowReinstall);

// Where the replacement moves an installed copy that cannot be removed
// because it is running: the installed path plus ".old".
std::string replacedExecutablePath(std::string_view installed);

// Removes the copy that an earlier upgrade moved aside, if any; a copy that
// is still in use stays until a later start.
void removeReplacedExecutable(const std::string& installed);

// installUpdate with the real steps; ends the process through Fail on error.
void performUpdate(std::string_view server, std::string_view downloadURL, std::string_view version,
                   bool allowReinstall);

}  // namespace app
