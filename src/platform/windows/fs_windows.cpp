#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/fs.hpp"

namespace platform {

namespace {

std::error_code path_error(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    default:  // not found, an invalid name, a device, ...
      return std::make_error_code(std::errc::no_such_file_or_directory);
  }
}

}  // namespace

std::filesystem::path real_path(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  const std::wstring in = p.wstring();
  // A reserved device name ("CON", "NUL", "COM1", ...) names a device in
  // every folder, not a file: such a path is not opened at all.
  const DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (need == 0) {
    ec = path_error(GetLastError());
    return {};
  }
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(in.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) {
    ec = path_error(GetLastError());
    return {};
  }
  full.resize(got);
  if (full.starts_with(L"\\\\.\\")) {
    ec = path_error(ERROR_FILE_NOT_FOUND);
    return {};
  }

  // The name the file system stores for the file that this spelling opens:
  // links followed, short (8.3) aliases, letter case and the trailing dots
  // and blanks that Windows drops all resolved by the file system itself.
  HANDLE h = CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = path_error(GetLastError());
    return {};
  }
  std::wstring out(MAX_PATH, L'\0');
  DWORD len = 0;
  for (;;) {
    len = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (len == 0 || len < out.size()) break;
    out.resize(len);  // len is the size needed, terminator included
  }
  const DWORD err = GetLastError();
  const bool on_disk = GetFileType(h) == FILE_TYPE_DISK;
  CloseHandle(h);
  if (len == 0 || !on_disk) {
    ec = path_error(len == 0 ? err : ERROR_FILE_NOT_FOUND);
    return {};
  }
  out.resize(len);
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + out.substr(8);  // \\?\UNC\server\share -> \\server\share
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);  // \\?\C:\dir -> C:\dir
  }
  return std::filesystem::path(out);
}

std::string os_error_text(const std::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace platform
