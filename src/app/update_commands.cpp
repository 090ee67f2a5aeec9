#include "app/commands.hpp"

namespace app {
void updateCommand() { notYetAvailable("update"); }
void upgradeCommand(const std::string&) { notYetAvailable("upgrade"); }
}  // namespace app
