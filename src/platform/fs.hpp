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

// The system's text for an error, worded like the program's other error
// texts ("permission denied" on POSIX; Windows keeps its own sentences).
std::string os_error_text(const std::error_code& ec);

}  // namespace platform
