#pragma once

// Host and port of a network address, split and joined as dial addresses
// are written ("host:port", an IPv6 host in brackets).

#include <expected>
#include <string>
#include <string_view>

namespace ferrovel::http {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port"; the error names the address and the fault
// ("address 1.2.3.4: missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address"...).
std::expected<HostPort, std::string> splitHostPort(std::string_view addr);

// Joins host and port into a dialable address; a host containing a colon
// (an IPv6 address) is put in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace ferrovel::http
