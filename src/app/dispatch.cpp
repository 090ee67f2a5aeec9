/*
 * Maps the first program argument to a command function and turns its return into the exit status.
 * Help and version are answered here, and other known words go to functions that end the process
 * themselves on a fatal error, so coming back from one means status 0. Only an unknown word
 * returns 1. The order of the tests matters, because the last known case takes whatever else
 * starts with '-'.
 */
#include "app/dispatch.hpp"

#include <cstdio>
#include <string>

#include "app/build_info.hpp"
#include "app/commands.hpp"
#include "cli/fail.hpp"
#include "cli/output.hpp"
#include "support/quote.hpp"

namespace app {

namespace {
// A function-local static is built on first use, so the path is available whatever the order of
// static initialisation. "ferrovel" remains when main receives no argument list to take a path
// from.
std::string& programPathRef() {
  static std::string path = "ferrovel";
  return path;
}
}  // namespace

void setProgramPath(std::string path) { programPathRef() = std::move(path); }
const std::string& programPath() { return programPathRef(); }


const std::string_view usageText =
    "Usage: ferrovel [command] [flags]\n"
    "\n"
    "Commands:\n"
    "    (no command)         First run: set up credentials and install service.\n"
    "    add <domain> <port>  Create a tunnel (port or host:port).\n"
    "                         --websockets (-w)  enable WebSocket forwarding.\n"
    "                         --external-tcp     expose the port for raw TCP (DBs, SMTP, \xE2\x80\xA6).\n"
    "    list                 List tunnels for this client.\n"
    "                         --json             machine-readable output, incl. expiry.\n"
    "    delete <domain>      Delete a tunnel.\n"
    "    start                Start the client service.\n"
    "    stop                 Stop the client service.\n"
    "    restart              Restart the client service.\n"
    "    status               Show client service status.  (also --status)\n"
    "    reconfigure          Re-enter token and client name.\n"
    "    rename <new-name>    Rename this client.\n"
    "    update               Update to the latest version.\n"
    "    uninstall            Remove the client service and config.\n"
    "    version              Print version information.    (also -v, -V, --version)\n"
    "    help                 Show this help message.       (also -h, --help)\n"
    "\n"
    "Use \"ferrovel <command> -h\" for a list of flags for a command.\n";

void notYetAvailable(std::string_view command) {
  cli::Fail("ferrovel: the " + std::string(command) + " command is not yet available in this build");
}

namespace {


}  // namespace

std::string versionLine() {
  const std::string v = build_info::Version;
  // The empty string and "dev" both mark a development build, so both give the same text.
  if (v.empty() || v == "dev") return "dev (no version set)";
  return v;
}

int dispatch(const Args& args) {
  const std::string first = args.empty() ? std::string() : args.front();
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());

  // An empty string as first argument lands here as well, which also makes first.front() valid
  // further down.
  if (first.empty()) {
    firstRun();
    return 0;
  }
  if (first == "help" || first == "-h" || first == "-help" || first == "--help") {
    cli::writeOut(usageText);
    return 0;
  }
  // Flags with a meaning of their own, such as -v, -h and --status, must be matched before the '-'
  // case below, or they would be passed to connectClient as connection flags.
  if (first == "version" || first == "-v" || first == "-V" || first == "--version") {
    cli::writeOut(versionLine() + "\n");
    return 0;
  }
  if (first == "add") {
    addCommand(rest);
  } else if (first == "list") {
    listCommand(rest);
  } else if (first == "delete") {
    deleteCommand(rest);
  } else if (first == "rename") {
    renameCommand(rest);
  } else if (first == "start" || first == "stop" || first == "restart") {
    serviceControlCommand(first);
  } else if (first == "status" || first == "--status") {
    statusCommand();
  } else if (first == "uninstall") {
    uninstallCommand();
  } else if (first == "install-service") {
    installServiceCommand();
  } else if (first == "reconfigure") {
    reconfigureCommand();
  } else if (first == "update") {
    updateCommand();
  } else if (first == "upgrade") {
    // A bare "upgrade" means the track "latest"; arguments after the first are ignored.
    upgradeCommand(rest.empty() ? std::string("latest") : rest.front());
  } else if (first == "tuntls") {
    tuntlsCommand(rest);
  } else if (first == "connect" || first.front() == '-') {
    // Gets args rather than rest: in "--token X" the first argument is itself a flag and must be
    // kept. connectClient drops a leading "connect" on its own.
    connectClient(args);
  } else {
    // The message and usage go to standard error, unlike the help command, which writes the usage
    // to standard output.
    cli::writeErr("ferrovel: unknown command " + support::quote(first) + "\n\n" + std::string(usageText));
    return 1;
  }
  return 0;
}

}  // namespace app
