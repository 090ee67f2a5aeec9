#pragma once

#include <string>

#include "app/commands.hpp"

namespace app {

// Runs the command selected by the first argument (args excludes the program
// name) and returns the exit status when the command returns.
int dispatch(const Args& args);

// The program's path as it was started (the first element of the argument
// list); set by main.
void setProgramPath(std::string path);
const std::string& programPath();
// "dev (no version set)" for a development build, else the version itself.
std::string versionLine();

// The no-argument path: first run without a configuration runs connect, with
// one it checks the background service.
void firstRun();

}  // namespace app
