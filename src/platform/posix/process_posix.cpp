/*
 * Runs a program without a shell: look_path finds the file, FileActions describes the child's
 * streams, and posix_spawn starts it. Captured output is read to its end before the child is
 * waited for. Failures of any stage end up as text in the returned ProcessResult, whose started
 * flag separates a program that never ran from one that failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

extern char** environ;

namespace platform {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, so access alone would accept them.
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is used as it is; otherwise every PATH entry is tried
// in order (an empty entry stands for the working directory).
std::optional<std::string> look_path(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (program.empty()) return std::nullopt;
  const std::string path = get_env("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    // With PATH "/usr/bin::/bin" the loop tries /usr/bin, then "." for the empty middle entry,
    // then /bin. An unset or empty PATH still makes one pass, with ".".
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Owns the list of descriptor changes the child makes before the program starts, in the order they
// were added. The first failed addition clears ok_, which turns the later ones into no-ops, so
// run_process checks once at the end instead of after each step.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void null_device(int fd, int flags) {
    if (ok_) ok_ = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0) == 0;
  }
  void dup(int from, int to) {
    if (ok_) ok_ = ::posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
  }
  // The child gets standard input, output and error and nothing else, even
  // where a descriptor of ours lacks close-on-exec.
  void close_others() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (ok_) ok_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
#endif
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

ProcessResult run_process(std::string_view program, const std::vector<std::string>& args, ProcessOutput output) {
  ProcessResult result;
  const auto resolved = look_path(program);
  if (!resolved) {
    result.error = "exec: " + support::quote(program) + ": executable file not found in $PATH";
    return result;
  }

  const bool capture = output == ProcessOutput::stdout_only || output == ProcessOutput::combined;
  // Stays at -1 unless output is captured; each later close of an end is guarded by capture.
  int pipe_fds[2] = {-1, -1};
  // Both ends close on exec; dup2 onto 1 and 2 in the child clears the flag
  // on the copies, so no other child inherits a stray write end.
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = "exec: " + support::quote(program) + ": " + support::lower_first(::strerror(errno));
    return result;
  }

  FileActions actions;
  actions.null_device(0, O_RDONLY);
  switch (output) {
    case ProcessOutput::discard:
      actions.null_device(1, O_WRONLY);
      actions.null_device(2, O_WRONLY);
      break;
    case ProcessOutput::inherit:
      // With no action for 1 and 2, the child keeps this process's own streams.
      break;
    case ProcessOutput::stdout_only:
      actions.dup(pipe_fds[1], 1);
      actions.null_device(2, O_WRONLY);
      break;
    case ProcessOutput::combined:
      actions.dup(pipe_fds[1], 1);
      actions.dup(pipe_fds[1], 2);
      break;
  }
  // Must come after the dup actions: it closes everything from 3 up, which would include the
  // pipe's write end before it was copied.
  actions.close_others();

  std::vector<char*> argv;
  // The child sees the name as the caller gave it in argv[0], not the resolved path. argv needs
  // writable, zero-terminated strings, so argv0 and copies must stay alive and unchanged until the
  // spawn returns.
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> copies(args.begin(), args.end());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc rather than errno is read below. A failed
  // action list is reported as ENOMEM without spawning.
  int rc = actions.ok() ? ::posix_spawn(&pid, resolved->c_str(), actions.get(), nullptr, argv.data(), environ) : ENOMEM;
  // The parent's write end has to go before reading: while it is open, read would never see the
  // end of the output.
  if (capture) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (capture) ::close(pipe_fds[0]);
    result.error = "fork/exec " + *resolved + ": " + support::lower_first(::strerror(rc));
    return result;
  }
  result.started = true;

  // Draining comes before waitpid because a child that fills the pipe blocks until someone reads,
  // and waiting first would then never end. The loop ends when every copy of the write end is
  // closed, including those held by the child's own children.
  if (capture) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }

  int status = 0;
  // Collects the child so that it does not stay behind as a zombie; a wait cut short by a signal
  // is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = "wait: " + support::lower_first(::strerror(errno));
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    if (result.exit_status != 0) result.error = "exit status " + std::to_string(result.exit_status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    const char* name = ::strsignal(WTERMSIG(status));
    result.error = "signal: " + support::lower_first(name ? name : "unknown signal");
  }
  return result;
}

}  // namespace platform
