#pragma once

// Running other programs. A program is named as on a command line ("schtasks")
// and found through PATH; every list item reaches it as exactly one argument,
// and no shell is involved anywhere. The call waits for the program to end.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the child's standard output and standard error go. Its standard
// input is always the null device.
enum class ProcessOutput {
  discard,      // both go to the null device
  inherit,      // both go to this process's own streams
  stdout_only,  // standard output is captured, standard error discarded
  combined,     // both are captured together, in the order they were written
};

struct ProcessResult {
  // False when the program could not be started at all (not found on PATH,
  // not executable); exit_status is then meaningless.
  bool started = false;
  // The exit status of a started program (-1 when it was ended by a signal).
  int exit_status = -1;
  // The captured bytes (empty unless stdout_only or combined was asked for).
  std::string output;
  // Empty on success; otherwise the reason as a short text:
  //   exec: "NAME": executable file not found in $PATH   (could not start)
  //   exit status N                                       (ran and failed)
  //   signal: killed                                      (ended by a signal)
  std::string error;

  bool ok() const { return started && exit_status == 0; }
};

// Runs the program with the arguments and waits for it to end.
ProcessResult run_process(std::string_view program, const std::vector<std::string>& args,
                          ProcessOutput output = ProcessOutput::discard);

// One argument quoted for a Windows command line so that the Microsoft C
// runtime (and CommandLineToArgvW) splits it back into exactly the same text.
std::string quote_windows_argument(std::string_view arg);

// The full Windows command line: the program name (quoted only when it
// holds a blank or tab, since argv[0] is parsed without backslash escapes)
// followed by each argument quoted as above, separated by single blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform
