#pragma once

// Names the program gives its own files, stated once.

#include <string_view>

namespace support {

// The folder of the client's configuration and known-hosts files in the
// user's home directory.
inline constexpr std::string_view kConfigDirName = ".ferrovel";

// The executable's file name on Windows: the installed copy and the process
// image that the service commands look for.
inline constexpr std::string_view kExeName = "ferrovel.exe";

}  // namespace support
