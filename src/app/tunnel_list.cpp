/*
 * Turns a tunnel list, probe results and labels into the text of the list command: a table with a
 * block of warnings, or a JSON array. A caller first uses tunnelLabel to decide which tunnels to
 * probe, then hands the labels and results, both keyed by domain, to the functions that build the
 * output. A label takes precedence over a probe result in the table and in the JSON. The expiry
 * test, the STATUS text and the JSON expiry fields all get their remaining time from timeUntil, so
 * they share its saturation.
 */
#include "app/tunnel_list.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "app/tabwriter.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/timefmt.hpp"

namespace app {

using std::chrono::duration_cast;

// Seconds and nanoseconds are subtracted separately, because an expiry in a far year, such as
// 9999, does not fit in a 64-bit count of nanoseconds.
std::chrono::nanoseconds timeUntil(const support::Time& t, WallTime now) {
  using std::chrono::nanoseconds;
  const auto since_epoch = now.time_since_epoch().count();
  std::int64_t now_seconds = since_epoch / 1'000'000'000;
  std::int64_t now_nanos = since_epoch % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ns
  // splits into 0 s and -1 ns, which becomes -1 s and 999,999,999 ns.
  if (now_nanos < 0) {
    now_nanos += 1'000'000'000;
    --now_seconds;
  }
  const std::int64_t seconds = t.unix_seconds - now_seconds;
  const std::int64_t nanos = std::int64_t{t.nanos} - now_nanos;
  // A duration saturates at about 292 years either way.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9,223,372,035 s, one whole second below the maximum. That second leaves room for
  // the nanosecond difference, which lies within a second either way, so the final sum cannot
  // overflow.
  if (seconds > limit) return nanoseconds::max();
  if (seconds < -limit) return nanoseconds::min();
  return nanoseconds(seconds * 1'000'000'000 + nanos);
}

bool tunnelExpired(const ferrovel::Tunnel& tunnel, WallTime now) {
  return tunnel.ExpiresAt && timeUntil(*tunnel.ExpiresAt, now) <= std::chrono::nanoseconds::zero();
}

// The directory test comes first, so a disabled or expired directory tunnel is still labelled as
// files.
std::string tunnelLabel(const ferrovel::Tunnel& tunnel, WallTime now) {
  if (!tunnel.ServeDir.empty()) return std::string(labelFiles);
  if (!tunnel.Enabled || tunnelExpired(tunnel, now)) return std::string(labelInactive);
  return "";
}

// Disabled is tested first and hides any expiry. Durations are cut to whole minutes: 90 min 30 s
// gives "expires in 1h30m", and exactly one hour gives "1h0m".
std::string tunnelStatusText(const ferrovel::Tunnel& tunnel, WallTime now) {
  if (!tunnel.Enabled) return "disabled";
  if (!tunnel.ExpiresAt) return "enabled";
  const auto remaining = timeUntil(*tunnel.ExpiresAt, now);
  if (remaining >= std::chrono::hours(1)) {
    const auto minutes = duration_cast<std::chrono::minutes>(remaining).count();
    return fmt::format("expires in {}h{}m", minutes / 60, minutes % 60);
  }
  // In the last minute this reads "expires in 0m". Zero itself falls through to "expired", the
  // same boundary as in tunnelExpired.
  if (remaining > std::chrono::nanoseconds::zero()) {
    return fmt::format("expires in {}m", duration_cast<std::chrono::minutes>(remaining).count());
  }
  return "expired";
}

namespace {

// Readiness is shown for the two termination modes named here; in those, an absent SslReady counts
// as pending.
std::string sslText(const ferrovel::Tunnel& tunnel) {
  if (tunnel.TlsTermination == "server" || tunnel.TlsTermination == "server-tls") {
    return tunnel.SslReady.value_or(false) ? "ready" : "pending";
  }
  return "n/a";
}

std::string upstreamText(const std::string& domain, const upstreamResults& results, const UpstreamLabels& labels) {
  if (auto label = labels.find(domain); label != labels.end()) return label->second;
  if (auto result = results.find(domain); result != results.end()) return upstreamLabel(result->second);
  // A domain found in neither map is shown with the label of a default-constructed result, so the
  // cell still gets its text.
  return upstreamLabel({});
}

}  // namespace

std::string tunnelTable(const ferrovel::TunnelList& tunnels, const upstreamResults& results,
                        const UpstreamLabels& labels, WallTime now) {
  // No minimum width and two spaces of padding: a longest domain of 11 characters makes a column
  // of 13. Header and rows have the same seven cells, so they align as one block.
  TabWriter table(0, 2);
  table.write("DOMAIN\tTARGET\tTLS\tSSL\tWS\tSTATUS\tUPSTREAM\n");
  for (const auto& [domain, tunnel] : tunnels) {
    // Every cell is the server's text: escaped, so that it can neither break
    // the table nor drive the terminal.
    table.write(fmt::format("{}\t{}:{}\t{}\t{}\t{}\t{}\t{}\n", support::shown(domain),
                            support::shown(tunnel.ClientAddress), tunnel.ClientPort,
                            support::shown(tunnel.TlsTermination), sslText(tunnel), tunnel.Websockets ? "on" : "-",
                            tunnelStatusText(tunnel, now), upstreamText(domain, results, labels)));
  }
  return table.flush();
}

std::string checkBlock(const upstreamResults& results) {
  std::vector<std::string> lines;
  for (const auto& [domain, result] : results) {
    const auto severity = upstreamSeverity(result);
    // An empty severity marks a result that needs no attention.
    if (severity.empty()) continue;
    lines.push_back(fmt::format("  [{}] {}: {}", severity, support::shown(domain), upstreamHint(result)));
  }
  if (lines.empty()) return "";
  // The map already gave domain order; sorting whole lines groups them by the severity text at
  // their start, then by domain.
  std::sort(lines.begin(), lines.end());
  std::string out = "\n  ***** CHECK THESE TUNNELS *****\n";
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::expected<std::string, std::string> tunnelsJSON(const ferrovel::TunnelList& tunnels,
                                                    const upstreamResults& results,
                                                    const UpstreamLabels& labels, WallTime now) {
  using support::json::Ordered;
  // Building and encoding both stand inside the try, so an exception from either comes back as the
  // error text.
  try {
    Ordered items = Ordered::array();
    // The list is a map ordered by key bytes, which is the output order.
    for (const auto& [domain, tunnel] : tunnels) {
      Ordered item = Ordered::object();
      item["domain"] = domain;
      // Empty client names and directories are left out, while the three expiry fields are always
      // present and the last two are null without an expiry.
      if (!tunnel.ClientName.empty()) item["client_name"] = tunnel.ClientName;
      item["client_address"] = tunnel.ClientAddress;
      item["client_port"] = tunnel.ClientPort;
      item["target"] = fmt::format("{}:{}", tunnel.ClientAddress, tunnel.ClientPort);
      if (!tunnel.ServeDir.empty()) item["serve_dir"] = tunnel.ServeDir;
      item["tls_termination"] = tunnel.TlsTermination;
      item["ssl_ready"] = tunnel.SslReady.value_or(false);
      item["websockets"] = tunnel.Websockets;
      item["enabled"] = tunnel.Enabled;
      if (tunnel.ExpiresAt) {
        // Both fields use this whole-second value and so agree: 0.4 s left is cut to 0 and reads
        // as expired.
        const auto seconds = duration_cast<std::chrono::seconds>(timeUntil(*tunnel.ExpiresAt, now)).count();
        item["expired"] = seconds <= 0;
        item["expires_at"] = support::format_rfc3339(*tunnel.ExpiresAt);
        item["expires_in_seconds"] = seconds;
      } else {
        item["expired"] = false;
        item["expires_at"] = nullptr;
        item["expires_in_seconds"] = nullptr;
      }
      if (!labels.contains(domain)) {
        if (auto result = results.find(domain); result != results.end()) {
          item["upstream"] = upstreamLabel(result->second);
          // Zero stands for no code, so the key is omitted.
          if (result->second.code != 0) item["upstream_code"] = result->second.code;
        }
      }
      items.push_back(std::move(item));
    }
    return support::json::encode(items, 2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void emitTunnelsJSON(const ferrovel::TunnelList& tunnels, const upstreamResults& results,
                     const UpstreamLabels& labels) {
  // The text is complete before anything is written, so an encoding failure leaves no partial
  // array on standard output.
  auto text = tunnelsJSON(tunnels, results, labels, std::chrono::system_clock::now());
  if (!text) cli::Fail("Failed to encode tunnels: " + text.error());
  cli::writeOut(*text);
}

}  // namespace app
