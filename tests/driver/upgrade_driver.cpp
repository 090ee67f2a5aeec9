// Replaces its own executable the way `ferrovel upgrade` replaces the
// installed copy: the wine suite runs it from the installed path, where
// Windows keeps the running image from being deleted.
//
//   ferrovel_upgrade_driver NEWFILE
//     installs NEWFILE's bytes over this executable with the real file
//     steps (no download, no verification, no service, no tools; short
//     waits); prints "replaced" or the error, exit status 0 or 1.

#include <chrono>
#include <cstdio>
#include <string>

#include "app/update.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ferrovel_upgrade_driver NEWFILE\n", stderr);
    return 2;
  }
  auto self = platform::executable_path();
  auto bytes = platform::read_file(argv[1]);
  if (!self || !bytes) {
    std::fprintf(stderr, "%s\n", bytes ? "no executable path" : bytes.error().c_str());
    return 2;
  }
  app::UpdateSteps steps = app::defaultUpdateSteps();
  steps.installPath = *self;
  steps.pauseUnit = std::chrono::milliseconds(20);
  steps.download = [&](const std::string&) -> std::expected<app::SignedUpdate, std::string> {
    return app::SignedUpdate{*bytes, ""};
  };
  steps.verify = [](const app::SignedUpdate&, bool) -> std::expected<void, std::string> { return {}; };
  steps.serviceRunning = [] { return false; };
  steps.serviceControl = [](std::string_view) {};
  steps.run = [](std::string_view, const std::vector<std::string>&, bool) { return std::string(); };
  steps.spinner = [](std::string) { return std::function<void()>([] {}); };
  steps.out = [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stdout); };
  steps.err = [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); };
  auto r = app::installUpdate(steps, "127.0.0.1:1", "", "9.9.9", false);
  if (!r) {
    std::fprintf(stdout, "%s\n", r.error().c_str());
    return 1;
  }
  std::fputs("replaced\n", stdout);
  return 0;
}
