/*
 * Chooses between the service check and connect by whether a client configuration loads.
 */
#include "app/commands.hpp"
#include "app/dispatch.hpp"
#include "ferrovel/control/config.hpp"

namespace app {

void firstRun() {
  if (ferrovel::loadClientConfig()) {
    firstRunWithConfig();
    return;
  }
  connectClient({});
}

}  // namespace app
