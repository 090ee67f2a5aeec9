#include "app/commands.hpp"

namespace app {
void connectClient(const Args&) { notYetAvailable("connect"); }
}  // namespace app
