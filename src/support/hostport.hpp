#pragma once

// "host:port" texts as Go's net package splits and joins them.

#include <expected>
#include <string>
#include <string_view>

namespace support {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Go's net.SplitHostPort: the last colon separates the port; a host with
// colons must be in brackets ("[v6]:port"). The error names the address and
// the fault, as Go words it ("address 1.2.3.4: missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '['
// in address"...).
std::expected<HostPort, std::string> split_host_port(std::string_view text);

// host ":" port, with the host in brackets when it contains a colon (Go's
// net.JoinHostPort).
std::string join_host_port(std::string_view host, std::string_view port);

}  // namespace support
