#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "platform/platform.hpp"

namespace platform {

std::expected<NativeSocket, std::string> duplicate_socket(NativeSocket s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(static_cast<SOCKET>(s), GetCurrentProcessId(), &info) != 0) {
    return std::unexpected("WSADuplicateSocket failed: " + std::to_string(WSAGetLastError()));
  }
  SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
  if (d == INVALID_SOCKET) return std::unexpected("WSASocket failed: " + std::to_string(WSAGetLastError()));
  return static_cast<NativeSocket>(d);
}

void acknowledge_now(NativeSocket) {
  // Windows has no per-call switch for this; its delayed ACK stays as set
  // system-wide.
}

}  // namespace platform
