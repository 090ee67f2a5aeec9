#pragma once

// Files that hold secrets (private keys) and the locks that let processes
// share a directory of them.

#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The per-user directory for the program's data files: %LOCALAPPDATA% on
// Windows; $XDG_DATA_HOME, else ~/.local/share on POSIX. None when neither
// can be determined (never the working directory).
std::optional<std::string> user_data_dir();

// Writes a file that only its owner may read: replaced atomically like
// write_file_atomic, with the permission bits 0600 on POSIX and, on Windows,
// an access list that grants the current user alone (inherited rules
// removed). Errors: those of write_file_atomic, or "chmod PATH: reason".
std::expected<void, std::string> write_private_file(const std::string& path, std::string_view data);

// An exclusive lock on a lock file, held until the object is destroyed. The
// system drops it when the process ends, whatever way.
class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Takes the lock when no one else (another process, or another FileLock
  // of this one) holds it; none when it is held. The file is created when
  // missing. Errors: "open PATH: reason".
  static std::expected<std::unique_ptr<FileLock>, std::string> tryAcquire(const std::string& path);

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace platform
