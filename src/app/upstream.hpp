#pragma once

// The local upstream of a tunnel: how the add command reads its target
// argument, the one-shot reachability probe shared by add and list, and the
// words and advice shown for a probe's result.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// --- target argument of add ------------------------------------------------

enum class TargetKind {
  targetDirectory = 0,
  targetPort = 1,
  targetHostPort = 2,
};

struct AddTarget {
  TargetKind kind = TargetKind::targetDirectory;
  std::string host;  // empty for a directory or a bare port
  std::string port;  // empty for a directory

  friend bool operator==(const AddTarget&, const AddTarget&) = default;
};

// Classifies the target word: a path ("/", "./", "../" or "~" in front), a
// port (a base-10 integer, sign allowed, no range check), host:port (split
// at the last colon, IPv6 hosts in brackets, numeric port), and anything else
// is a directory path. Never fails.
AddTarget parseAddTarget(std::string_view argument);

// Go's strconv.Atoi: optional sign, decimal digits only, must fit in 64 bits.
std::optional<long long> parseDecimalInt(std::string_view text);

// --- the probe ---------------------------------------------------------------

enum class upstreamState {
  upstreamReachable = 0,  // TCP connect worked and the HTTP probe did not fail
  upstreamNoServer = 1,   // nothing accepted a TCP connection
  upstreamNotHTTP = 2,    // TCP connect worked but the HTTP request failed
};

struct upstreamResult {
  upstreamState state = upstreamState::upstreamReachable;
  int code = 0;  // status code of the probe's answer; 0 without an answer

  friend bool operator==(const upstreamResult&, const upstreamResult&) = default;
};

// Time limits of one probe; the defaults are the product's.
struct ProbeTimes {
  std::chrono::milliseconds connect{1500};   // TCP connect (name lookup included)
  std::chrono::milliseconds exchange{2000};  // the whole HTTP request, connect to answer header
};

// Connects once (then closes), and sends "GET /" over a fresh connection
// without following redirects. Never fails: every failure is a state.
upstreamResult probeUpstream(const std::string& host, const std::string& port, const ProbeTimes& times = {});

// Whether "http://" + support::join_host_port(host, port) + "/" is a URL a request can
// be built from (the probe reports a reachable upstream with code 0 when not).
bool probeURLBuildable(std::string_view host, std::string_view port);

// Parses an HTTP/1.x response head (status line and header lines, without
// the blank line that ends it); none when it is not one. Sets final_response
// to false for an informational answer (1xx other than 101) after which the
// real answer still follows.
std::optional<int> parseResponseHead(std::string_view head, bool& final_response);

// --- words and advice ----------------------------------------------------------

// The word sent to the control server: "reachable", "no_server", "not_http".
std::string_view upstreamWireState(upstreamState state);

// "NOTICE", "WARNING", or empty when the result needs no attention.
std::string_view upstreamSeverity(const upstreamResult& result);

// The verdict block printed by add after "Tunnel created".
std::string upstreamReport(std::string_view host, std::string_view port, const upstreamResult& result);
// Writes upstreamReport to standard output.
void reportUpstreamResult(std::string_view host, std::string_view port, const upstreamResult& result);

// The UPSTREAM column of list: "no server", "not HTTP" or "HTTP %d".
std::string upstreamLabel(const upstreamResult& result);

// The advice of list's check block; empty when there is nothing to say.
std::string upstreamHint(const upstreamResult& result);

}  // namespace app
