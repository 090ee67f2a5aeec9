#pragma once

#include <string_view>

namespace cli {

// Writes the message and a line feed to standard error and ends the process
// with status 1. Every command reports its fatal errors through it.
[[noreturn]] void Fail(std::string_view message);

}  // namespace cli
