#include "app/commands.hpp"

namespace app {
void maybePromptUpdate(const ferrovel::ClientConfig&) {}
}  // namespace app
