/*
 * Puts the dial error texts together from the host or address and, for lookup and connect
 * failures, the system's message with its first letter lowered: "Connection refused" ends as
 * "connect: connection refused".
 */
#include "ferrovel/core/dial_error.hpp"

#include "support/text.hpp"

namespace ferrovel {

std::string dialLookupError(std::string_view host, const boost::system::error_code& ec) {
  return "dial tcp: lookup " + std::string(host) + ": " + support::lower_first(ec.message());
}

std::string dialConnectError(std::string_view address, const boost::system::error_code& ec) {
  return "dial tcp " + std::string(address) + ": connect: " + support::lower_first(ec.message());
}

std::string dialTimeoutError(std::string_view address) { return "dial tcp " + std::string(address) + ": i/o timeout"; }

std::string dialCanceledError(std::string_view address) {
  return "dial tcp " + std::string(address) + ": operation was canceled";
}

}  // namespace ferrovel
