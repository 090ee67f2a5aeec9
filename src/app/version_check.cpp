/*
 * Asks the control server whether this client version is current and tells the user when it is
 * not. maybePromptUpdate drives the path: checkVersion supplies the built-in version,
 * checkVersionAs sends the request and decodeReply reads the JSON, then updateNotice picks the
 * text, the stream and whether to stop. A failed check travels back as an error string, while a
 * skipped one is an empty optional without error, so callers must test both layers before using
 * the reply.
 */
#include "app/version_check.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/build_info.hpp"
#include "app/commands.hpp"
#include "ferrovel/core/api.hpp"
#include "ferrovel/core/http_client.hpp"
#include "support/json.hpp"

namespace app {

namespace {

constexpr const char* kOS = "windows";
constexpr const char* kArch = "amd64";

// Fields are read into a default-constructed response, so a JSON null yields one with both update
// flags false, which updateNotice answers with no notice.
std::expected<VersionCheckResponse, std::string> decodeReply(std::string_view body) {
  auto v = support::json::parse(body);
  if (!v) return std::unexpected(v.error());
  VersionCheckResponse r;
  if (!v->is_object()) {
    if (v->is_null()) return r;
    return std::unexpected("json: cannot unmarshal " + std::string(v->is_array() ? "array" : v->is_string() ? "string" : v->is_boolean() ? "bool" : "number") +
                           " into Go value of type main.VersionCheckResponse");
  }
  // The braced list runs every read, in order, before the loop looks at any result; the error
  // returned is the first in this order.
  for (auto res : {support::json::read(*v, "current_version", r.CurrentVersion),
                   support::json::read(*v, "latest_version", r.LatestVersion),
                   support::json::read(*v, "update_available", r.UpdateAvailable),
                   support::json::read(*v, "update_required", r.UpdateRequired),
                   support::json::read(*v, "update_type", r.UpdateType),
                   support::json::read(*v, "download_url", r.DownloadURL),
                   support::json::read(*v, "message", r.Message)}) {
    if (!res) return std::unexpected(res.error());
  }
  return r;
}

}  // namespace

bool isDevelopmentVersion(std::string_view version) { return version.empty() || version == "dev"; }

std::expected<std::optional<VersionCheckResponse>, std::string> checkVersionAs(const std::string& version,
                                                                             const std::string& server,
                                                                             const std::string& track) {
  if (isDevelopmentVersion(version)) return std::optional<VersionCheckResponse>{};
  std::string url = ferrovel::baseURL(server) + "/api/version-check?os=" + kOS + "&arch=" + kArch;
  if (!track.empty()) url += "&track=" + track;
  ferrovel::HttpRequest req{"GET", url, {{"X-Client-Version", version}}, ""};
  ferrovel::HttpClient client(ferrovel::HttpProfile::version_check);
  auto res = client.send(req);
  if (!res) return std::unexpected(res.error().message);
  if (res->status != 200) return std::unexpected("version check failed: " + res->body);
  auto reply = decodeReply(res->body);
  if (!reply) return std::unexpected(reply.error());
  return std::optional<VersionCheckResponse>(std::move(*reply));
}

std::expected<std::optional<VersionCheckResponse>, std::string> checkVersion(const std::string& server,
                                                                           const std::string& track) {
  return checkVersionAs(build_info::Version, server, track);
}

std::optional<UpdateNotice> updateNotice(const VersionCheckResponse& reply) {
  // CurrentVersion 1.2.0 and LatestVersion 1.3.0 give "v1.2.0 → v1.3.0"; the escaped bytes are the
  // arrow in UTF-8.
  const std::string versions = "v" + reply.CurrentVersion + " \xE2\x86\x92 v" + reply.LatestVersion + "\n";
  const std::string how = "Run: scoop update && scoop update ferrovel\n";
  // Tested first, so a reply with both flags set gives the fatal notice.
  if (reply.UpdateRequired) return UpdateNotice{"Update required: " + versions + how, true, true};
  if (reply.UpdateAvailable) return UpdateNotice{"Update available: " + versions + how, false, false};
  return std::nullopt;
}

void maybePromptUpdate(const ferrovel::ClientConfig& config) {
  auto res = checkVersion(config.ServerAddr, "");
  // A failed check is silent and lets the command go on, as does a development build.
  if (!res || !*res) return;
  auto notice = updateNotice(**res);
  if (!notice) return;
  std::FILE* out = notice->to_stderr ? stderr : stdout;
  std::fwrite(notice->text.data(), 1, notice->text.size(), out);
  if (notice->fatal) {
    std::fflush(nullptr);
    std::exit(1);
  }
}

}  // namespace app
