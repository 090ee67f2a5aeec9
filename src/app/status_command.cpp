// The status command: whether the background client runs here, and whether
// the control server sees this client as connected. Every outcome is a line
// of output; it never fails.

#include <cstdio>
#include <map>
#include <string>


#include "app/api_request.hpp"
#include "app/commands.hpp"
#include "cli/output.hpp"
#include "cli/service.hpp"
#include "ferrovel/control/config.hpp"
#include "support/json.hpp"

namespace app {

namespace {

constexpr std::string_view red = "\033[31m";
constexpr std::string_view green = "\033[32m";
constexpr std::string_view reset = "\033[0m";
constexpr std::string_view good = "\xE2\x97\x8F";   // ●
constexpr std::string_view other = "\xE2\x97\x8B";  // ○

// Formats one status line: two spaces, label, coloured mark, text. Each label passed in is 11
// characters wide, so the marks of the two lines stand in one column.
std::string line(std::string_view label, bool ok, std::string_view text) {
  std::string out = "  ";
  out.append(label).append(ok ? green : red).append(ok ? good : other).append(reset);
  out.append(" ").append(text).append("\n");
  return out;
}

}  // namespace

// Turns the reply into a line by ruling out failures in order: transport, HTTP status, incomplete
// body, then JSON. A 500 reply whose body also broke off is thus reported as HTTP 500, and a
// partial body is never parsed.
std::string connectedLine(const std::expected<ApiResponse, std::string>& reply, const std::string& client_name) {
  constexpr std::string_view label = "Connected: ";
  if (!reply) return line(label, false, "unknown (server unreachable)");
  if (reply->status != 200) return line(label, false, "unknown (HTTP " + std::to_string(reply->status) + ")");
  if (reply->read_error) return line(label, false, "unknown (read error)");
  auto parsed = support::json::parse(reply->body);
  // An object of booleans (null members read as false); null is an empty object.
  bool valid = parsed && (parsed->is_null() || parsed->is_object());
  std::map<std::string, bool> online;
  if (valid && parsed->is_object()) {
    for (const auto& [name, member] : parsed->items()) {
      if (member.is_boolean()) {
        online[name] = member.get<bool>();
      } else if (!member.is_null()) {
        // One member of another type spoils the whole reply: {"laptop":true,"nas":1} is a parse
        // error even for "laptop".
        valid = false;
        break;
      }
    }
  }
  if (!valid) return line(label, false, "unknown (parse error)");
  // A null member was not stored, so it looks the same as an absent name:
  // {"laptop":true,"nas":null} gives "disconnected" for "nas" and for a client the server does not
  // list.
  auto it = online.find(client_name);
  if (it != online.end() && it->second) return line(label, true, "connected");
  return line(label, false, "disconnected");
}

void statusCommand() {
  if (auto config = ferrovel::loadClientConfig()) maybePromptUpdate(*config);

  constexpr std::string_view service_label = "Service:   ";
  std::string service;
  switch (cli::windowsServiceStatus("client")) {
    case cli::ServiceRunning:
      service = line(service_label, true, "running");
      break;
    case cli::ServiceInstalled:
      service = line(service_label, false, "installed but not running (run 'ferrovel start')");
      break;
    // Any state other than the two above is reported as not installed.
    default:
      service = line(service_label, false, "not installed (run 'ferrovel install-service')");
      break;
  }
  // Written before the request below, so the local result does not depend on waiting for the
  // server.
  cli::writeOut(service);

  std::string connected;
  // Loaded again because the earlier configuration existed only inside its if statement.
  if (auto config = ferrovel::loadClientConfig()) {
    // No form means no body and no Content-Type. The reply goes to connectedLine unchecked, which
    // turns each failure into text.
    auto reply = apiRequest("GET", serverBaseURL(config->ServerAddr) + "/api/online-clients", std::nullopt,
                            config->Token);
    connected = connectedLine(reply, config->ClientName);
  } else {
    connected = line("Connected: ", false, "no config (run 'ferrovel' to set up)");
  }
  cli::writeOut(connected);
}

}  // namespace app
