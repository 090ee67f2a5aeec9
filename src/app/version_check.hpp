#pragma once

// Asking the control server whether this version is current.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct VersionCheckResponse {
  std::string CurrentVersion;   // current_version
  std::string LatestVersion;    // latest_version
  bool UpdateAvailable = false; // update_available
  bool UpdateRequired = false;  // update_required
  std::string UpdateType;       // update_type
  std::string DownloadURL;      // download_url
  std::string Message;          // message
};

// Whether the build-time version marks a development build ("" or "dev").
bool isDevelopmentVersion(std::string_view version);

// GET BASE/api/version-check?os=windows&arch=amd64[&track=TRACK] with
// "X-Client-Version" only, 5-second limit. None without error for a
// development build (no request is made). Errors: the transport error, the
// decoding error, or "version check failed: BODY" for a status other than 200.
std::expected<std::optional<VersionCheckResponse>, std::string> checkVersion(const std::string& server,
                                                                           const std::string& track);

// The same with an explicit program version (for tests).
std::expected<std::optional<VersionCheckResponse>, std::string> checkVersionAs(const std::string& version,
                                                                             const std::string& server,
                                                                             const std::string& track);

// The pre-command notice for a reply: none to show, or the text, where it
// goes and whether the command must not run.
struct UpdateNotice {
  std::string text;
  bool to_stderr = false;
  bool fatal = false;
};
std::optional<UpdateNotice> updateNotice(const VersionCheckResponse& reply);

}  // namespace app
