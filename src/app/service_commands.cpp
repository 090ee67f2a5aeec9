#include "app/commands.hpp"

namespace app {
void firstRunWithConfig() { notYetAvailable("background service"); }
void serviceControlCommand(const std::string& word) { notYetAvailable(word); }
void uninstallCommand() { notYetAvailable("uninstall"); }
void installServiceCommand() { notYetAvailable("install-service"); }
}  // namespace app

namespace app {
bool installService() { return false; }
}  // namespace app
