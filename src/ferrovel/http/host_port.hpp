#pragma once

// Host and port of a network address, split and joined as dial addresses
// are written ("host:port", an IPv6 host in brackets): the support folder's
// rules under the HTTP code's names.

#include <expected>
#include <string>
#include <string_view>

#include "support/hostport.hpp"

namespace ferrovel::http {

using HostPort = support::HostPort;

// See support::split_host_port.
inline std::expected<HostPort, std::string> splitHostPort(std::string_view addr) {
  return support::split_host_port(addr);
}

// A host containing a colon (an IPv6 address) is put in brackets.
inline std::string joinHostPort(std::string_view host, std::string_view port) {
  return support::join_host_port(host, port);
}

}  // namespace ferrovel::http
