/*
 * Re-enters the credentials: offers an update if a configuration exists, prompts with the stored
 * values as defaults, then saves. A running client is left alone, hence the closing hint to
 * restart.
 */
#include <cstdio>
#include <string_view>

#include "app/commands.hpp"
#include "app/config_prompt.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "ferrovel/control/config.hpp"

namespace app {

void reconfigureCommand() {
  if (auto existing = ferrovel::loadClientConfig()) maybePromptUpdate(*existing);

  // Without a stored configuration the prompts start from the built-in defaults.
  const ferrovel::ClientConfig config = promptConfig(ferrovel::loadClientConfig());
  if (auto saved = saveClientConfig(config); !saved) {
    cli::Fail("Failed to save config: " + saved.error());
  }
  constexpr std::string_view done = "Configuration updated. Restart the client to apply changes.\n";
  cli::writeOut(done);
}

}  // namespace app
