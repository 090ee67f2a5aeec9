#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace platform {

std::expected<NativeSocket, std::string> duplicate_socket(NativeSocket s) {
  const int fd = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return static_cast<NativeSocket>(fd);
}

}  // namespace platform
