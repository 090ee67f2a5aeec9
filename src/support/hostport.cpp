/*
 * Splits "host:port" texts and joins them again, with square brackets around hosts that contain
 * colons. Splitting works from the last colon and checks that the brackets fit it; the port is not
 * checked and may be empty.
 */
#include "support/hostport.hpp"

namespace support {

std::expected<HostPort, std::string> split_host_port(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(missingPort);
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(missingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while
    // "[::1]80" lacks a port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(tooManyColons);
      return fail(missingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  // j and k skip the brackets already matched, so what is found here is a stray one.
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  // "::1" and "80" give "[::1]:80", which split_host_port takes apart again.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace support
