/*
 * Tests how child processes are started: first the quoting that packs arguments into one Windows
 * command line, then real runs on other systems. The quoting functions only build strings, so
 * those tests run on every platform, with crtSplit playing the receiving program and undoing the
 * quoting. The run tests start small shell tools and check that arguments, output, exit state and
 * descriptors arrive as promised, and that a program which never started is told apart from one
 * that failed.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

// Splits a command line as the Microsoft C runtime does: argv[0] up to the
// first blank with quotes only toggling; after it, 2n backslashes before a
// quote give n and the quote toggles, 2n+1 give n and a literal quote, other
// backslashes are literal, and "" inside quotes is a literal quote.
std::vector<std::string> crtSplit(const std::string& line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string arg0;
  bool quoted = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      arg0 += c;
    }
    ++i;
  }
  argv.push_back(arg0);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Checked after skipping blanks, so trailing blanks add no argument. An empty argument written
    // as "" does not end here: its quotes are still to be read, and an empty string is pushed.
    if (i == line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t k = 0;
        while (i < line.size() && line[i] == '\\') ++k, ++i;
        // Backslashes matter only in front of a quote. Three of them and a quote give k = 3, hence
        // one backslash and a literal quote. With an even count the quote is not consumed here, so
        // the next round treats it as a toggle.
        if (i < line.size() && line[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    argv.push_back(arg);
  }
  return argv;
}

TEST(WindowsQuoting, OneArgument) {
  struct Case {
    std::string in, want;
  };
  // Only an empty argument or one with white space or a quote gets quoted, so plain backslashes
  // stay as they are. Inside quotes, backslashes before a quote are doubled: a\"b has one, which
  // becomes two plus one more to escape the quote. Those at the end are doubled as well, because
  // the closing quote follows them.
  const Case cases[] = {
      {"", R"("")"},
      {"schtasks", "schtasks"},
      {"/TN", "/TN"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {"IMAGENAME eq ferrovel.exe", R"("IMAGENAME eq ferrovel.exe")"},
      {R"(wscript.exe "C:\a b\x.vbs")", R"("wscript.exe \"C:\a b\x.vbs\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
      {R"(a\\ b\\)", R"("a\\ b\\\\")"},
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {"$dir = 'x'; [Environment]::X", R"("$dir = 'x'; [Environment]::X")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quote_windows_argument(c.in), c.want) << c.in;
}

// A round trip instead of fixed strings: whatever quoting is chosen, splitting the line must give
// back the program and every argument unchanged.
TEST(WindowsQuoting, EveryArgumentSurvivesTheRuntimeSplit) {
  const std::vector<std::string> args = {
      "", " ", "\"", "\\", "\\\"", "\"\"", "a\\\\\"b c", "end\\", "end\\\\", "sp ace\\", "\\\\\\\"x\\\\",
      "wscript.exe \"C:\\Users\\A B\\AppData\\Local\\ferrovel\\ferrovel-start.vbs\"", "it's $HOME `x`", "\t\v\n",
      "\xE2\x80\x99 \xE2\x86\x92",
  };
  // The second name contains a blank, so the program itself has to be quoted too; otherwise
  // argv[0] would end after "C:\Program".
  for (const std::string program : {"schtasks", "C:\\Program Files\\tool.exe"}) {
    const auto argv = crtSplit(platform::windows_command_line(program, args));
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(argv, want) << platform::windows_command_line(program, args);
  }
}

#ifndef _WIN32

TEST(RunProcess, ArgumentsArriveExactlyAsListed) {
  // printf repeats its format for each remaining argument, so every one shows up between its own
  // angle brackets, the empty one as "<>". Had a shell been involved, $HOME, * and the ; | &&
  // characters would have been interpreted.
  const std::vector<std::string> args = {"<%s>\n", "a b", "", "$HOME", "it's \"q\"", "*", "a;b|c&&d", "\\n"};
  const auto r = platform::run_process("printf", args, platform::ProcessOutput::stdout_only);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "<a b>\n<>\n<$HOME>\n<it's \"q\">\n<*>\n<a;b|c&&d>\n<\\n>\n");
}

TEST(RunProcess, OutputModes) {
  // Writes to standard output, standard error and standard output again, so the combined result
  // also shows that the two streams keep their order.
  const std::vector<std::string> script = {"-c", "printf out; printf err >&2; printf more"};
  struct Case {
    platform::ProcessOutput mode;
    std::string want;
  };
  const Case cases[] = {
      {platform::ProcessOutput::discard, ""},
      {platform::ProcessOutput::stdout_only, "outmore"},
      {platform::ProcessOutput::combined, "outerrmore"},
  };
  for (const auto& c : cases) {
    const auto r = platform::run_process("sh", script, c.mode);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.output, c.want);
  }
}

TEST(RunProcess, StandardInputIsEmpty) {
  // cat returns only at end of input. If the child inherited an open terminal or pipe, this run
  // could wait for ever.
  const auto r = platform::run_process("sh", {"-c", "cat; echo done"}, platform::ProcessOutput::stdout_only);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, NonZeroExitIsApartFromNotStarting) {
  auto r = platform::run_process("sh", {"-c", "echo said; exit 3"}, platform::ProcessOutput::combined);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.error, "exit status 3");
  EXPECT_EQ(r.output, "said\n");

  // $$ is the shell's own process id. Death by a signal still counts as started, and the error
  // names the signal instead of an exit status.
  r = platform::run_process("sh", {"-c", "kill -KILL $$"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "signal: killed");

  r = platform::run_process("ferrovel-no-such-tool", {});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "exec: \"ferrovel-no-such-tool\": executable file not found in $PATH");
}

TEST(RunProcess, ChildSeesOnlyTheStandardDescriptors) {
  // Both pipe ends would be inherited by default, so they would turn up in the child's listing if
  // run_process did not keep them out.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  const auto r = platform::run_process("sh", {"-c", "ls /proc/self/fd"}, platform::ProcessOutput::stdout_only);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r.ok()) << r.error;
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

TEST(RunProcess, FileThatCannotBeExecuted) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "ferrovel-process-test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "plain";
  std::ofstream(file) << "not a program\n";
  // Without an execute bit the start fails even for root. The path contains slashes, so no search
  // through $PATH takes place and the error is the system's refusal, not "not found".
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto r = platform::run_process(file.string(), {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "fork/exec " + file.string() + ": permission denied");
  std::filesystem::remove_all(dir);
}

#endif

}  // namespace
