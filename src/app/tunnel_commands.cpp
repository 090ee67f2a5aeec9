// The tunnel management commands: add, list, delete and rename.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/api_request.hpp"
#include "app/commands.hpp"
#include "app/config_prompt.hpp"
#include "app/spinner.hpp"
#include "app/tunnel_list.hpp"
#include "app/upstream.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "ferrovel/control/config.hpp"
#include "ferrovel/control/tunnel.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace app {

namespace {

// A reply that is a JSON object of texts (null members read as empty
// texts); none when the body is anything else. JSON null is an empty object.
std::optional<std::map<std::string, std::string>> decodeTextObject(std::string_view body) {
  // A body that is not valid JSON gives none here, just like a body of the wrong shape further
  // down, so callers have one failure case to handle.
  auto parsed = support::json::parse(body);
  if (!parsed) return std::nullopt;
  const auto& value = *parsed;
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) return std::nullopt;
  // In document order: of repeated names the last one counts.
  for (const auto& [key, member] : value.items()) {
    // Only texts and nulls are accepted. A single number, boolean, array or object rejects the
    // whole body, so {"domain":"a","cert_ready":true} gives none and not a map holding just the
    // domain.
    if (member.is_string()) {
      out[key] = member.get<std::string>();
    } else if (member.is_null()) {
      out[key] = "";
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A missing key and an empty text come out the same, which is why callers test the result with
// empty(). The text is returned as a copy and does not depend on the map staying alive.
std::string member(const std::map<std::string, std::string>& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? std::string() : it->second;
}

// The absolute, cleaned form of a directory argument.
std::expected<std::string, std::string> absolutePath(const std::string& argument) {
  // With an error_code the call reports failure in ec instead of throwing, so the caller can show
  // the message.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(argument), ec);
  if (ec) return std::unexpected(ec.message());
  // This works on the text alone: "." and ".." are folded without looking at the disk, so
  // /a/link/../b becomes /a/b even where link is a symbolic link to somewhere else.
  path = path.lexically_normal();
  // After normalising, "/srv/www/" still ends in a slash and has an empty file name; its parent
  // path is "/srv/www". The has_relative_path test leaves a bare root such as "/" as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path.string();
}

}  // namespace

// --- add ------------------------------------------------------------------------------

void addCommand(const Args& args) {
  // The code below depends on cli::Fail not returning: args[0] and args[1] are read without
  // another check.
  if (args.size() < 2) cli::Fail("Usage: ferrovel add <domain> <port|host:port|/path/to/dir>");
  const ferrovel::ClientConfig config = requireConfig();
  maybePromptUpdate(config);

  // A copy and not a reference, because the name in the server's reply may replace it before the
  // result is printed.
  std::string domain = args[0];
  const std::string& target_word = args[1];
  bool websockets = false;
  bool external_tcp = false;
  // Options are looked for from the third word on; the first two are taken as domain and target
  // whatever they look like.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--websockets" || args[i] == "-w") websockets = true;
    if (args[i] == "--external-tcp") external_tcp = true;
  }

  const AddTarget target = parseAddTarget(target_word);
  std::string host;
  std::string port;
  std::string directory;
  switch (target.kind) {
    case TargetKind::targetPort:
      host = "localhost";
      port = target.port;
      break;
    case TargetKind::targetHostPort:
      host = target.host;
      port = target.port;
      break;
    // The directory is checked on this machine before any request is sent, so a mistyped path does
    // not create a tunnel.
    case TargetKind::targetDirectory: {
      auto absolute = absolutePath(target_word);
      if (!absolute) cli::Fail("Invalid path: " + absolute.error());
      directory = *absolute;
      std::error_code ec;
      // status() follows symbolic links, so a link to a directory is accepted.
      const auto status = std::filesystem::status(directory, ec);
      if (ec || !std::filesystem::exists(status)) cli::Fail("Path does not exist: " + directory);
      if (!std::filesystem::is_directory(status)) cli::Fail("Path is not a directory: " + directory);
      // The form carries client-addr and client-port for every kind of target, so a directory,
      // which has no upstream to connect to, gets these fixed values.
      host = "localhost";
      port = "0";
      break;
    }
  }
  const bool is_directory = target.kind == TargetKind::targetDirectory;

  // For a directory this keeps its default value and is not read again. Otherwise the probe has to
  // run before the form is built, since its state is sent along and also used in the final report.
  upstreamResult probe;
  if (!is_directory) probe = probeUpstream(host, port);

  const std::string url = serverBaseURL(config.ServerAddr) + "/api/tunnels";
  Form form{
      {"domain", domain},
      {"client-name", config.ClientName},
      {"client-port", port},
      {"client-addr", host},
      {"tls-termination", "server"},
  };
  if (is_directory) {
    form["serve-dir"] = directory;
  } else {
    form["local-upstream"] = std::string(upstreamWireState(probe.state));
    // A code is sent only with the reachable state; in any other state the field is absent.
    if (probe.state == upstreamState::upstreamReachable) form["local-upstream-code"] = std::to_string(probe.code);
  }
  if (websockets) form["websockets"] = "on";
  if (external_tcp) form["allow-external-tcp"] = "on";

  auto progress = startSpinner("Creating tunnel...");
  auto reply = apiRequest("POST", url, form, config.Token);
  // The spinner is stopped before the reply is examined, so that neither an error nor the result
  // is printed while it runs.
  progress.stop();

  if (!reply) cli::Fail("Failed to create tunnel: " + reply.error());
  if (reply->status != 200) cli::Fail("Failed to create tunnel: " + reply->body);

  // Status 200 already means success, so an unreadable body is not an error. With the empty map
  // the typed domain is kept, cert_ready and websockets count as false, and there is no endpoint
  // or notice.
  const auto fields = decodeTextObject(reply->body).value_or(std::map<std::string, std::string>{});
  if (auto server_domain = member(fields, "domain"); !server_domain.empty()) domain = server_domain;
  const bool cert_ready = member(fields, "cert_ready") == "true";
  const bool websockets_on = member(fields, "websockets") == "true";
  const std::string tcp_endpoint = member(fields, "tcp_endpoint");
  const std::string notice = member(fields, "notice");

  std::string out;
  if (is_directory) {
    out += fmt::format("Tunnel created: https://{} -> serving {}\n", domain, directory);
  } else {
    out += fmt::format("Tunnel created: https://{} -> {}:{}\n", domain, host, port);
    out += upstreamReport(host, port, probe);
  }
  if (!cert_ready) out += "SSL certificate will be automatically provisioned on first request.\n";
  if (websockets_on) out += "\n\xE2\x9C\x93 WebSocket support is enabled for this tunnel.\n";
  // This follows the option typed, whereas the WebSocket line follows the server's reply.
  if (external_tcp) {
    if (!tcp_endpoint.empty()) {
      out += "\n\xE2\x9C\x93 External TCP enabled \xE2\x80\x94 connect a raw TCP client to " + tcp_endpoint + "\n";
    } else {
      out += "\n\xE2\x9C\x93 External TCP enabled \xE2\x80\x94 see the tunnel in the dashboard for its public port.\n";
    }
  }
  if (!notice.empty()) out += "\n" + notice + "\n";
  cli::writeOut(out);
}

// --- list -------------------------------------------------------------------------------

void listCommand(const Args& args) {
  bool json_output = false;
  for (const auto& option : args) {
    if (option != "--json" && option != "-json") {
      cli::Fail("Unknown option for `list`: " + option + "\n\nUsage: ferrovel list [--json]");
    }
    json_output = true;
  }
  const ferrovel::ClientConfig config = requireConfig();
  // The prompt is left out with --json, where the output is meant for a program that could not
  // answer it.
  if (!json_output) maybePromptUpdate(config);

  const std::string url = serverBaseURL(config.ServerAddr) +
                          "/api/tunnels?client-name=" + support::query_escape(config.ClientName);
  auto reply = apiRequest("GET", url, std::nullopt, config.Token);
  if (!reply) cli::Fail("Failed to list tunnels: " + reply.error());
  if (reply->status != 200) cli::Fail("Failed to list tunnels: " + reply->body);
  // The body is the whole result here, so a reply whose body could not be read in full must not be
  // parsed as a list.
  if (reply->read_error) cli::Fail("Failed to read response: " + *reply->read_error);
  auto tunnels = ferrovel::decodeTunnelList(reply->body);
  if (!tunnels) cli::Fail("Failed to parse tunnels: " + tunnels.error());

  if (tunnels->empty()) {
    cli::writeOut(json_output ? "[]\n" : "No tunnels.\n");
    return;
  }

  // Each domain ends up in exactly one of these maps: in labels if it is not probed, in results if
  // it is. Only this thread writes labels; results is shared with the probe threads and guarded by
  // results_mutex.
  UpstreamLabels labels;
  upstreamResults results;
  std::mutex results_mutex;
  std::vector<std::thread> probes;
  const auto now = std::chrono::system_clock::now();
  for (const auto& [domain, tunnel] : *tunnels) {
    if (auto label = tunnelLabel(tunnel, now); !label.empty()) {
      labels[domain] = label;
      continue;
    }
    // Domain, host and port are copied into the closure. The map and the mutex are held by
    // reference, which is valid because every thread is joined before this function returns.
    auto probe = [&results, &results_mutex, domain, host = tunnel.ClientAddress,
                  port = std::to_string(tunnel.ClientPort)] {
      // The probe runs outside the lock, so slow upstreams are waited for side by side; the lock
      // covers just the insertion into the map.
      const auto result = probeUpstream(host, port);
      std::lock_guard lock(results_mutex);
      results[domain] = result;
    };
    try {
      // The closure is passed as an lvalue and therefore copied, so it is still usable in the
      // handler when the thread cannot be started.
      probes.emplace_back(probe);
    } catch (const std::system_error&) {
      probe();  // no thread to spare: this one is probed in turn
    }
  }
  // After the joins results can be read without the lock. Destroying a thread that is still
  // joinable would also end the process.
  for (auto& t : probes) t.join();

  if (json_output) {
    emitTunnelsJSON(*tunnels, results, labels);
    return;
  }
  // The clock is read again because the probes may have taken a while. A tunnel that expired
  // meanwhile shows "expired" next to its probe result.
  const auto table_time = std::chrono::system_clock::now();
  cli::writeOut(tunnelTable(*tunnels, results, labels, table_time));
  cli::writeOut(checkBlock(results));
}

// --- delete ------------------------------------------------------------------------------

void deleteCommand(const Args& args) {
  if (args.empty()) cli::Fail("Usage: ferrovel delete <domain>");
  const ferrovel::ClientConfig config = requireConfig();
  maybePromptUpdate(config);

  const std::string& typed = args[0];
  const std::string url = serverBaseURL(config.ServerAddr) + "/api/tunnels?domain=" + support::query_escape(typed);
  auto reply = apiRequest("DELETE", url, std::nullopt, config.Token);
  if (!reply) cli::Fail("Failed to delete tunnel: " + reply.error());
  if (reply->status != 200) cli::Fail("Failed to delete tunnel: " + reply->body);

  // The typed name is the fallback: the deletion has already succeeded, so a reply without a
  // usable domain changes only the wording.
  std::string domain = typed;
  if (auto fields = decodeTextObject(reply->body)) {
    if (auto server_domain = member(*fields, "domain"); !server_domain.empty()) domain = server_domain;
  }
  cli::writeOut("Tunnel deleted: " + domain + "\n");
}

// --- rename ------------------------------------------------------------------------------

void renameCommand(const Args& args) {
  if (args.empty()) cli::Fail("Usage: ferrovel rename <new-name>");
  ferrovel::ClientConfig config = requireConfig();
  maybePromptUpdate(config);

  const std::string& new_name = args[0];
  // The same name ends the command early, with no request sent and no file written.
  if (new_name == config.ClientName) {
    cli::writeOut("Client is already named " + new_name + "\n");
    return;
  }

  // The request is built while config still holds the old name, which the server needs to find the
  // entry.
  const Form form{{"old-name", config.ClientName}, {"new-name", new_name}};
  auto reply = apiRequest("PUT", serverBaseURL(config.ServerAddr) + "/api/clients/", form, config.Token,
                          /*read_body=*/false);
  // Neither kind of server failure stops the rename; both only warn, and the new name is still
  // saved locally. The body was not asked for, so the warning can give just the status.
  if (!reply) {
    cli::writeErr("Warning: could not rename on server: " + reply.error() + "\n");
  } else if (reply->status != 200) {
    cli::writeErr(fmt::format("Warning: server rename failed (HTTP {}). The old client entry may remain.\n", reply->status));
  }

  config.ClientName = new_name;
  if (auto saved = saveClientConfig(config); !saved) cli::Fail("Failed to save config: " + saved.error());
  cli::writeOut("Client renamed to " + support::quote(new_name) + ". Restart the client to apply changes.\n");
}

}  // namespace app
