/*
 * Writes text to the console by length, so views need no terminating zero.
 */
#include "cli/output.hpp"

#include <cstdio>

namespace cli {

void writeOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace cli
