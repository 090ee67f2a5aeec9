#include "app/commands.hpp"

namespace app {
void tuntlsCommand(const Args&) { notYetAvailable("tuntls"); }
}  // namespace app
