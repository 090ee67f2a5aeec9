#pragma once

// "host:port" texts as Go's net package splits and joins them.

#include <optional>
#include <string>
#include <string_view>

namespace support {

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: the last colon separates the port; a host with
// colons must be in brackets. None when the text is not host:port (missing
// port, missing ']', too many colons, a stray '[' or ']').
std::optional<HostPort> split_host_port(std::string_view text);

// host ":" port, with the host in brackets when it contains a colon (Go's
// net.JoinHostPort).
std::string join_host_port(std::string_view host, std::string_view port);

}  // namespace support
