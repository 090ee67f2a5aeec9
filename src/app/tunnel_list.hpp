#pragma once

// What the list command shows for a tunnel list: which tunnels are probed,
// the STATUS texts, the table, the check block and the JSON array. Pure
// functions of the list, the probe results and the current time.

#include <chrono>
#include <expected>
#include <map>
#include <string>

#include "app/upstream.hpp"
#include "ferrovel/control/tunnel.hpp"

namespace app {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The fixed UPSTREAM texts of tunnels that are not probed.
inline constexpr std::string_view labelFiles = "files";
inline constexpr std::string_view labelInactive = "\xE2\x80\x94";  // em dash

using UpstreamLabels = std::map<std::string, std::string>;      // domain -> label
using upstreamResults = std::map<std::string, upstreamResult>;  // domain -> probe result

// The time from now until t, saturated at the limits of the duration type.
std::chrono::nanoseconds timeUntil(const support::Time& t, WallTime now);

// Whether the tunnel has an expiry that is now or past.
bool tunnelExpired(const ferrovel::Tunnel& tunnel, WallTime now);

// The label of a tunnel that is not probed ("files" for a directory, the em
// dash for a disabled or expired one); empty for a tunnel to probe.
std::string tunnelLabel(const ferrovel::Tunnel& tunnel, WallTime now);

// STATUS: "disabled", "enabled", "expires in %dh%dm", "expires in %dm" or "expired".
std::string tunnelStatusText(const ferrovel::Tunnel& tunnel, WallTime now);

// The table (header and one row per tunnel, in domain order), aligned.
std::string tunnelTable(const ferrovel::TunnelList& tunnels, const upstreamResults& results,
                        const UpstreamLabels& labels, WallTime now);

// The "CHECK THESE TUNNELS" block; empty when no probe result needs attention.
std::string checkBlock(const upstreamResults& results);

// The JSON array sorted by domain, pretty-printed, with a final line feed.
// The error is the encoder's.
std::expected<std::string, std::string> tunnelsJSON(const ferrovel::TunnelList& tunnels,
                                                    const upstreamResults& results,
                                                    const UpstreamLabels& labels, WallTime now);

// Writes tunnelsJSON to standard output; fails with "Failed to encode tunnels: %v".
void emitTunnelsJSON(const ferrovel::TunnelList& tunnels, const upstreamResults& results,
                     const UpstreamLabels& labels);

}  // namespace app
