#pragma once

// File-system helpers that keep paths as UTF-8 text on every system.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A path from UTF-8 text (on Windows the narrow constructor would use the
// ANSI code page instead).
inline std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The absolute path of an existing file with every link resolved, like
// std::filesystem::canonical. On Windows it is the name the file system
// stores for the file: the other spellings that open the same file (short
// 8.3 aliases such as "GIT~1" for ".git", other letter case, trailing dots
// and blanks) are resolved, so checks on the names of a path hold only for
// the result; device names are not files. Errors: those of
// std::filesystem::canonical (on Windows a missing or unusable name is
// std::errc::no_such_file_or_directory, a denied one permission_denied).
std::filesystem::path real_path(const std::filesystem::path& p, std::error_code& ec);

// The system's text for an error, worded like the program's other error
// texts ("permission denied" on POSIX; Windows keeps its own sentences).
std::string os_error_text(const std::error_code& ec);

}  // namespace platform
