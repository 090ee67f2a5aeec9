#pragma once

// The commands' console output: bytes written as they are (ANSI sequences
// included) to standard output or standard error.

#include <string_view>

namespace cli {

void writeOut(std::string_view s);
void writeErr(std::string_view s);

}  // namespace cli
