#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/update.hpp"
#include "cli/service.hpp"
#include "platform/platform.hpp"
#include "platform/tls_roots.hpp"

int main(int argc, char** argv) {
  platform::init_console();
  platform::init_tls_library();
  if (argc > 0) app::setProgramPath(argv[0]);
  // An upgrade that ran from the installed copy left the old one beside it.
  app::removeReplacedExecutable(cli::InstallBinPath("ferrovel"));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return app::dispatch(args);
}
