#include "app/commands.hpp"

namespace app {
void statusCommand() { notYetAvailable("status"); }
}  // namespace app
