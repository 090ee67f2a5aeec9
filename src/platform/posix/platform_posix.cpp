/*
 * Answers questions about the process and its surroundings from the environment, gethostname and
 * /proc, and sets up the standard streams. Lookups that fail give none or an empty string rather
 * than an error.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.hpp"

namespace platform {

std::optional<std::string> home_dir() {
  auto home = get_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> get_env(std::string_view name) {
  // The copy supplies the terminating zero that a string_view need not have.
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is never offered, so the name stays terminated even if it
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::string> executable_path() {
  char buf[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminator, so the length comes from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

long process_id() { return static_cast<long>(::getpid()); }

char list_separator() { return ':'; }

char path_separator() { return '/'; }

void init_console() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace platform

namespace platform {
void binary_stdio() {}

std::size_t read_stdin(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // An interrupted read is retried; otherwise a signal would look like the end of input.
    if (errno != EINTR) return 0;
  }
}
}  // namespace platform
