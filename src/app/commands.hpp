#pragma once

// The commands of the executable. Each ends the process on a fatal error
// (cli::Fail or its own exit status) and returns normally on success; main
// then ends with status 0.

#include <string>
#include <string_view>
#include <vector>

#include "ferrovel/control/config.hpp"

namespace app {

using Args = std::vector<std::string>;

// The usage text printed by help and after an unknown command.
extern const std::string_view usageText;

// Fails with the standard "not yet available" message for a command whose
// implementation has not landed in this build.
[[noreturn]] void notYetAvailable(std::string_view command);

// connect, any first argument starting with '-', and the first run without a
// configuration. args is the whole argument list after the program name.
void connectClient(const Args& args);

// First run with a configuration present: usage when the service is
// installed, otherwise installs it.
void firstRunWithConfig();

// The management commands; args are the arguments after the command word.
void addCommand(const Args& args);
void listCommand(const Args& args);
void deleteCommand(const Args& args);
void renameCommand(const Args& args);
void statusCommand();

// Background service: start/stop/restart, uninstall, install-service.
void serviceControlCommand(const std::string& word);
void uninstallCommand();
void installServiceCommand();

// Copies the executable, extends PATH, writes the launcher and creates and
// starts the logon task; returns whether the background client is running.
bool installService();

// The pre-command update notice for a loaded configuration.
void maybePromptUpdate(const ferrovel::ClientConfig& config);

void reconfigureCommand();
void updateCommand();
void upgradeCommand(const std::string& track);
void tuntlsCommand(const Args& args);

}  // namespace app
