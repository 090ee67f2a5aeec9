#pragma once

// Logging helpers of the library (the line logger itself is support::log_line).

#include <exception>
#include <string_view>

namespace ferrovel {

// Logs an exception that escaped a handler or task as
// "WHERE: unexpected exception: WHAT"; nothing when e is empty.
void logException(std::string_view where, std::exception_ptr e);

}  // namespace ferrovel
