#include "app/commands.hpp"

namespace app {
void addCommand(const Args&) { notYetAvailable("add"); }
void listCommand(const Args&) { notYetAvailable("list"); }
void deleteCommand(const Args&) { notYetAvailable("delete"); }
void renameCommand(const Args&) { notYetAvailable("rename"); }
void statusCommand() { notYetAvailable("status"); }
}  // namespace app
