#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

void acknowledge_now(NativeSocket s) {
#ifdef TCP_QUICKACK
  // Sends a pending delayed ACK now and leaves the interactive ("ping-pong")
  // mode that delays the next ones; the system re-enters it on its own.
  const int one = 1;
  (void)::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)s;
#endif
}

}  // namespace platform
