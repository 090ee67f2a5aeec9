/*
 * Finds the per-user data directory, writes owner-only files through write_file_atomic, and locks
 * files with flock.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace platform {

std::optional<std::string> user_data_dir() {
  // A relative XDG_DATA_HOME is ignored like an unset one, so the result never depends on the
  // working directory through it.
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return join_path(join_path(*home, ".local"), "share");
}

std::expected<void, std::string> write_private_file(const std::string& path, std::string_view data) {
  return write_file_atomic(path, data, 0600);
}

FileLock::~FileLock() {
  ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
}

std::expected<std::unique_ptr<FileLock>, std::string> FileLock::tryAcquire(const std::string& path) {
  // Close-on-exec keeps a started program from holding the lock through an inherited descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // A null pointer, not an error, reports the lock as held.
    return std::unique_ptr<FileLock>();
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

}  // namespace platform
