#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
std::optional<std::string> home_dir() {
  auto home = get_env("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring key = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // A variable that exists but is empty also returns 0, without an error.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = widen(name);
  if (value) {
    SetEnvironmentVariableW(key.c_str(), widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(key.c_str(), nullptr);
  }
}

std::string host_name() {
  // The physical DNS host name, as Go's os.Hostname reports it on Windows.
  std::wstring buf(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      return narrow(std::wstring_view(buf.data(), size));
    }
    if (GetLastError() != ERROR_MORE_DATA) return {};
    buf.resize(size + 1);
  }
  return {};
}

std::optional<std::string> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

char list_separator() { return ';'; }

char path_separator() { return '\\'; }

void init_console() {
  // Texts are written byte for byte: no CR is added before line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  SetConsoleOutputCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
      SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

}  // namespace platform

#include <fcntl.h>
#include <io.h>
#include <cstdio>

namespace platform {
void binary_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::size_t read_stdin(char* buf, std::size_t n) {
  // One read of the handle: a pipe or a console gives what it has.
  const unsigned int want = n > 0x10000000 ? 0x10000000u : static_cast<unsigned int>(n);
  const int got = _read(_fileno(stdin), buf, want);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}
}  // namespace platform

// nghttp2 1.52 built with MinGW-w64 finds both clock_gettime (winpthreads)
// and GetTickCount64; its time source then calls a fallback, time_now_sec,
// that it compiled out (it keeps it only when GetTickCount64 is missing).
// The fallback is defined here, as nghttp2 defines it: seconds from time(),
// 0 when the clock cannot be read.
#include <cstdint>
#include <ctime>

extern "C" std::uint64_t time_now_sec(void) {
  const std::time_t t = std::time(nullptr);
  if (t == static_cast<std::time_t>(-1)) return 0;
  return static_cast<std::uint64_t>(t);
}
