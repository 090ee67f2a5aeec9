/*
 * Covers the Windows service code on two levels. The first tests compare generated text exactly:
 * PowerShell literals, the PATH command, the launcher script, task names and install paths. The
 * WindowsTools tests then run the real service functions on a non-Windows host, with stub tools
 * found through PATH. Each of those tests writes a JSON state for the stubs first and then calls
 * the function, whose result depends on what the stubs answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cli/service.hpp"
#include "platform/platform.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Reads the old value before overwriting it. Setting the same name again saves another entry,
  // which the destructor relies on.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    platform::set_env(name, value);
  }
  // Goes backwards because a name can be saved more than once. Setting LOCALAPPDATA to "/lad" and
  // then to "" saves the original first and "/lad" second; undoing in reverse ends on the
  // original, while forward order would leave "/lad" behind.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::set_env(it->first, it->second);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// In a single-quoted PowerShell string nothing is expanded, and a quote is written by doubling it.
// So $, backticks and double quotes pass through unchanged, and two quotes become four inside the
// outer pair, six in all.
TEST(PowershellLiteral, NothingInsideCanEndOrExpandIt) {
  struct Case {
    std::string in, want;
  };
  // Some literals are cut in two, as in "\x98" "b", because a hex escape takes every hex digit
  // that follows it and would swallow the b. The last rows check that matching works on the full
  // three-byte sequence: a different final byte, or a sequence cut short, is copied as it is.
  const Case cases[] = {
      {R"(C:\Users\ann\AppData\Local\ferrovel)", R"('C:\Users\ann\AppData\Local\ferrovel')"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"$HOME $(whoami) `n \"x\" ;", "'$HOME $(whoami) `n \"x\" ;'"},
      // The typographic single quotes end a PowerShell string too.
      {"a\xE2\x80\x98" "b", "'a\xE2\x80\x98\xE2\x80\x98" "b'"},
      {"a\xE2\x80\x99" "b", "'a\xE2\x80\x99\xE2\x80\x99" "b'"},
      {"a\xE2\x80\x9A\xE2\x80\x9B", "'a\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      // Neighbours of those characters stay single.
      {"\xE2\x80\x97\xE2\x80\x9C\xE2\x80\x99", "'\xE2\x80\x97\xE2\x80\x9C\xE2\x80\x99\xE2\x80\x99'"},
      {"trailing\xE2\x80", "'trailing\xE2\x80'"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::powershellLiteral(c.in), c.want) << c.in;
}

// The directory appears once, as a quoted value assigned to $dir, and is used through that
// variable afterwards. The command also avoids a leading semicolon when the user's Path is still
// empty.
TEST(PathAppendCommand, EmbedsTheDirectoryOnlyAsALiteral) {
  EXPECT_EQ(cli::pathAppendCommand("C:\\a'b"),
            "$dir = 'C:\\a''b'; $old = [Environment]::GetEnvironmentVariable('Path', 'User')"
            "; if ($old) { $new = $old + ';' + $dir } else { $new = $dir }"
            "; [Environment]::SetEnvironmentVariable('Path', $new, 'User')");
}

// VBScript writes a double quote inside a string by doubling it. The run of three quotes after Run
// is therefore one that opens the string and a pair that puts a real quote in front of the path,
// so a path with blanks stays one argument.
TEST(LauncherScript, ExactBytes) {
  EXPECT_EQ(cli::launcherScript(R"(C:\Users\ann\AppData\Local\ferrovel\ferrovel.exe)"),
            "Set WshShell = CreateObject(\"WScript.Shell\")\r\n"
            "WshShell.Run \"\"\"C:\\Users\\ann\\AppData\\Local\\ferrovel\\ferrovel.exe\"\" connect\", 0, False");
  // A double quote cannot end the VBScript string.
  EXPECT_EQ(cli::launcherScript("a\"b"),
            "Set WshShell = CreateObject(\"WScript.Shell\")\r\nWshShell.Run \"\"\"a\"\"b\"\" connect\", 0, False");
}

// Just the first letter is raised, so "client" and "Client" name the same task. An empty name
// leaves the bare prefix.
TEST(ServiceTaskName, FirstLetterUpperCase) {
  EXPECT_EQ(cli::serviceTaskName("client"), "FerrovelClient");
  EXPECT_EQ(cli::serviceTaskName("Client"), "FerrovelClient");
  EXPECT_EQ(cli::serviceTaskName(""), "Ferrovel");
}

#ifndef _WIN32

// Empty parts are dropped and repeated separators at the joints collapse to one, but a lone "/"
// keeps the result absolute. A bare file name has "." as its directory, not an empty string.
TEST(Paths, JoinAndDir) {
  EXPECT_EQ(cli::joinPath({"/home/ann", "AppData", "Local"}), "/home/ann/AppData/Local");
  EXPECT_EQ(cli::joinPath({"", "AppData", "Local"}), "AppData/Local");
  EXPECT_EQ(cli::joinPath({"/base//", "/ferrovel", "ferrovel.exe"}), "/base/ferrovel/ferrovel.exe");
  EXPECT_EQ(cli::joinPath({"/", "x"}), "/x");
  EXPECT_EQ(cli::dirOf("/a/b/ferrovel.exe"), "/a/b");
  EXPECT_EQ(cli::dirOf("/ferrovel.exe"), "/");
  EXPECT_EQ(cli::dirOf("ferrovel.exe"), ".");
}

// An empty LOCALAPPDATA is treated like an unset one, and both fall back to HOME. With neither
// available the result is a relative path rather than an error.
TEST(InstallBinPath, LocalAppDataThenHome) {
  EnvGuard env;
  env.set("LOCALAPPDATA", "/lad");
  env.set("HOME", "/home/ann");
  EXPECT_EQ(cli::InstallBinPath("ferrovel"), "/lad/ferrovel/ferrovel.exe");
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(cli::InstallBinPath("ferrovel"), "/home/ann/AppData/Local/ferrovel/ferrovel.exe");
  env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(cli::InstallBinPath("ferrovel"), "/home/ann/AppData/Local/ferrovel/ferrovel.exe");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(cli::InstallBinPath("ferrovel"), "AppData/Local/ferrovel/ferrovel.exe");
}

// The recording stand-ins of the Windows tools, alone on PATH.
class WindowsTools : public testing::Test {
 protected:
  // Builds a private directory per test, named after the running test so that two of them never
  // share state. Anything left there by an aborted earlier run is removed before the stubs are
  // linked.
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("ferrovel-service-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "state");
    const fs::path script = fs::path(FERROVEL_SOURCE_DIR) / "tests" / "e2e" / "winstubs" / "winstub.py";
    // All five tool names link to one script, so adding a tool to the tests starts with adding its
    // name here.
    for (const char* tool : {"schtasks", "tasklist", "taskkill", "powershell", "cmd"}) {
      fs::create_symlink(script, root_ / "bin" / tool);
    }
    // The stub directory comes first, so its entries win over any program of the same name in the
    // system directories that follow.
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("WINSTUB_STATE", (root_ / "state").string());
  }
  // Runs before the fixture's members are destroyed, so the directory is deleted first and env_
  // restores the variables afterwards.
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the whole state is on disk before
  // the next service call starts a stub. Each call replaces the earlier state.
  void script(const std::string& json) { std::ofstream(root_ / "state" / "state.json") << json; }
  void removeTool(const char* tool) { fs::remove(root_ / "bin" / tool); }

  fs::path root_;
  EnvGuard env_;
};

// The process search decides first: a running client counts as running even with no task
// registered. If it finds nothing or fails, the registered task decides between installed and not
// installed, and a task with another name does not count.
TEST_F(WindowsTools, ServiceStates) {
  struct Case {
    const char* state;
    int want;
  };
  const Case cases[] = {
      {R"({"running": true, "tasks": {"FerrovelClient": {}}})", cli::ServiceRunning},
      {R"({"running": true})", cli::ServiceRunning},
      {R"({"tasks": {"FerrovelClient": {}}})", cli::ServiceInstalled},
      {R"({"tasks": {"FerrovelOther": {}}})", cli::ServiceNotInstalled},
      {R"({})", cli::ServiceNotInstalled},
      // A failing search falls back to the task query, never to running.
      {R"({"running": true, "tasklist_fails": true, "tasks": {"FerrovelClient": {}}})", cli::ServiceInstalled},
      {R"({"running": true, "tasklist_fails": true})", cli::ServiceNotInstalled},
  };
  for (const auto& c : cases) {
    script(c.state);
    EXPECT_EQ(cli::windowsServiceStatus("client"), c.want) << c.state;
  }
  // The generic entry points must agree with windowsServiceStatus. Installed but not running has
  // to read as false in IsServiceRunning.
  script(cases[0].state);
  EXPECT_EQ(cli::ServiceStatus("client"), cli::ServiceRunning);
  EXPECT_TRUE(cli::IsServiceRunning("client"));
  script(cases[2].state);
  EXPECT_FALSE(cli::IsServiceRunning("client"));
}

// A tool that cannot be started at all is handled like one that reports failure, so the state
// never becomes running without a successful search.
TEST_F(WindowsTools, MissingTasklistFallsBackToTheTaskQuery) {
  removeTool("tasklist");
  script(R"({"running": true, "tasks": {"FerrovelClient": {}}})");
  EXPECT_EQ(cli::windowsServiceStatus("client"), cli::ServiceInstalled);
  script(R"({"running": true})");
  EXPECT_EQ(cli::windowsServiceStatus("client"), cli::ServiceNotInstalled);
}

// The client is already up, so the 2 s deadline is just a ceiling. The message goes to stdout and
// turns the action "restart" into "restarted".
TEST_F(WindowsTools, ReportServiceUpWhenTheClientRuns) {
  script(R"({"running": true})");
  testing::internal::CaptureStdout();
  cli::reportServiceUp("client", "restart", {.upDeadline = 2s, .upPoll = 10ms});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "client service restarted.\n");
}

// reportServiceUp ends the process, so EXPECT_EXIT runs it in a child process and matches exit
// code 1 and the text on stderr. The deadline appears in that text, which ties the 400ms in the
// pattern to the value above it.
TEST_F(WindowsTools, ReportServiceUpGivesUp) {
  script(R"({"tasks": {"FerrovelClient": {}}})");
  const cli::ServiceTimings quick{.upDeadline = 400ms, .upPoll = 20ms};
  EXPECT_EXIT(cli::reportServiceUp("client", "start", quick), testing::ExitedWithCode(1),
              "^client service did not come up after start within 400ms\\. "
              "Run 'ferrovel status' or check service logs\\.\n$");
}

TEST_F(WindowsTools, StartWaitsForTheClient) {
  // Starting the task succeeds here but no client appears, so the control call can end only by
  // running out its deadline.
  script(R"({"tasks": {"FerrovelClient": {}}, "run_starts_client": false})");
  const cli::ServiceTimings quick{.upDeadline = 300ms, .upPoll = 20ms, .restartPause = 1ms};
  EXPECT_EXIT(cli::windowsServiceControl("client", "restart", quick), testing::ExitedWithCode(1),
              "^client service did not come up after restart within 300ms");
  EXPECT_EXIT(cli::ServiceControl("client", "start", quick), testing::ExitedWithCode(1),
              "^client service did not come up after start within 300ms");
}

// An unknown action must return without running any tool. The missing calls.jsonl in the state
// directory is the sign of that.
TEST_F(WindowsTools, OtherActionsDoNothing) {
  script(R"({"tasks": {"FerrovelClient": {}}})");
  cli::windowsServiceControl("client", "pause");
  EXPECT_FALSE(fs::exists(root_ / "state" / "calls.jsonl"));
}

#endif

}  // namespace
