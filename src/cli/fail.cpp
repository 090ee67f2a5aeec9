/*
 * Prints a final message to standard error and ends the process, never returning.
 */
#include "cli/fail.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cli {

void Fail(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace cli
