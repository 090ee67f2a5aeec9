#pragma once

// The texts of a failed TCP dial, as every part of the program reports them
// (Go's net.Dial texts).

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace ferrovel {

// "dial tcp: lookup HOST: reason"
std::string dialLookupError(std::string_view host, const boost::system::error_code& ec);
// "dial tcp ADDRESS: connect: reason"
std::string dialConnectError(std::string_view address, const boost::system::error_code& ec);
// "dial tcp ADDRESS: i/o timeout"
std::string dialTimeoutError(std::string_view address);
// "dial tcp ADDRESS: operation was canceled"
std::string dialCanceledError(std::string_view address);

}  // namespace ferrovel
