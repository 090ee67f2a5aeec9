/*
 * Reads, writes, renames and removes files through the wide Win32 API, and splits and joins
 * Windows paths. Paths arrive as std::string and go through widen before each call that takes one.
 * Failures come back as text made of the operation, the path and the system's message, so callers
 * need no Win32 error codes. Atomic writing is the longest path: the data goes to a temporary file
 * beside the target, which then takes the target's name in one move. The only shared state is the
 * counter that helps keep temporary names apart.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/windows/wide.hpp"
#include "support/path.hpp"

namespace platform {
namespace {

// The system's message for an error code, without the trailing line end.
std::string reason(DWORD err) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // since no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string s;
  if (n != 0 && buf != nullptr) {
    s = narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) s = "error " + std::to_string(err);
  return s;
}

// Takes the error code as a value because the caller must read GetLastError before any cleanup
// call can overwrite it.
std::unexpected<std::string> path_error(std::string_view op, const std::string& path, DWORD err) {
  return std::unexpected(std::string(op) + " " + path + ": " + reason(err));
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Gives the folder part: "a.txt" gives ".", "\a.txt" gives "\", "C:\a.txt" gives "C:\" and
// "C:\d\a.txt" gives "C:\d".
std::string dir_of(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0) return path.substr(0, 1);
  // The separator stays with a drive root, because "C:" alone means the current directory of that
  // drive.
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

std::string base_of(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool is_dir(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path) {
  // Full sharing lets others write, rename or delete the file while it is being read.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path_error("open", path, GetLastError());
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return path_error("read", path, err);
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

// Creates the missing parents first by calling itself on the shortened path. A directory that
// already exists is a success, anything else of that name an error; the mode has no effect here.
std::expected<void, std::string> make_dirs(const std::string& path, unsigned /*mode*/) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return path_error("mkdir", path, ERROR_DIRECTORY);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && is_sep(trimmed.back())) trimmed.pop_back();
  const auto sep = trimmed.find_last_of("\\/");
  // The recursion stops at a bare name, a leading separator or a drive root. For "C:\a\b" the
  // parent "C:\a" is made first; there the separator is at index 2 after the colon, so "C:\" is
  // not attempted.
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && trimmed[1] == ':')) {
    auto parent = make_dirs(trimmed.substr(0, sep), 0);
    if (!parent) return parent;
  }
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Someone else may have created the directory since the check above, which is as good as
    // creating it here.
    if (is_dir(path)) return {};
    return path_error("mkdir", path, err);
  }
  return {};
}

// Until the final move succeeds, path keeps its old content. The temporary file lives in the same
// directory because the move is not allowed to copy, so it could not cross volumes.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data,
                                                   unsigned /*mode*/) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = dir_of(path);
  const std::string base = base_of(path);
  const std::string prefix = (dir.size() > 0 && is_sep(dir.back())) ? dir : dir + "\\";

  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // For "C:\d\a.txt", process 42, tick value 1000 and counter 0 the name is
  // "C:\d\.a.txt.42.1000.0.tmp". CREATE_NEW refuses an existing file, and only that failure leads
  // to another attempt with the next counter value.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + "." + base + "." + std::to_string(GetCurrentProcessId()) + "." +
          std::to_string(GetTickCount64() % 1000000007ULL) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return path_error("open", tmp, err);
  }
  if (h == INVALID_HANDLE_VALUE) return path_error("open", tmp, ERROR_FILE_EXISTS);

  // The error code is evaluated as an argument, so it is read before CloseHandle and DeleteFileW
  // can change it.
  auto fail = [&](std::string_view op, DWORD err) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(widen(tmp).c_str());
    return path_error(op, tmp, err);
  };

  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5. Advancing by wrote also covers a short write.
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(chunk), &wrote, nullptr)) {
      return fail("write", GetLastError());
    }
    done += wrote;
  }
  // Flushed before the move, so that the final name does not come to stand for data still waiting
  // in the cache.
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  // The handle was opened without sharing, so it must be closed before the file can be moved.
  // Marking it invalid right after keeps fail from closing it twice.
  const BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", GetLastError());

  if (!MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(widen(tmp).c_str());
    return std::unexpected("rename " + tmp + " " + path + ": " + reason(err));
  }
  return {};
}

std::expected<void, std::string> remove_file(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    // DeleteFile refuses directories; an empty one goes like a file.
    if (err == ERROR_ACCESS_DENIED && is_dir(path) && RemoveDirectoryW(widen(path).c_str())) return {};
    return path_error("remove", path, err);
  }
  return {};
}

// Replaces an existing file at the target; a move to another volume fails, since copying is not
// enabled.
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected("rename " + from + " " + to + ": " + reason(GetLastError()));
  }
  return {};
}

std::expected<unsigned, std::string> file_mode(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return path_error("stat", path, GetLastError());
  // Only the read-only attribute is mapped, so the result is one of two values and never carries
  // execute bits.
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
}

// Joins with a backslash unless one side is empty, turns forward slashes round and cleans the part
// after the volume; two empty inputs give an empty string.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "\\" + std::string(name);
  }
  if (joined.empty()) return {};
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }

  // Keep a volume ("C:") or UNC prefix ("\\server\share") and clean the rest.
  std::string volume;
  std::size_t i = 0;
  if (joined.size() >= 2 && joined[1] == ':') {
    volume = joined.substr(0, 2);
    i = 2;
  } else if (joined.size() >= 2 && joined[0] == '\\' && joined[1] == '\\') {
    std::size_t k = 2;
    // Stops at the second separator after the leading pair: in "\\server\share\dir" these are at 8
    // and 14, so the volume is "\\server\share". With fewer separators the whole string is the
    // volume.
    for (int seps = 0; k < joined.size(); ++k) {
      if (joined[k] == '\\' && ++seps == 2) break;
    }
    volume = joined.substr(0, k);
    i = k;
  }
  const std::string rest = support::clean_path(std::string_view(joined).substr(i), '\\');
  // A volume alone stays as it is ("C:", not "C:.").
  if (!volume.empty() && rest == ".") return volume;
  return volume + rest;
}

}  // namespace platform
