#include "app/commands.hpp"

namespace app {
void reconfigureCommand() { notYetAvailable("reconfigure"); }
}  // namespace app
