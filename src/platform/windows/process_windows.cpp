/*
 * Runs a child process to its end and reports its exit status and, if asked, its output. The
 * program name is resolved to a file first, then the child's standard handles are chosen by output
 * mode and passed on through an explicit inheritance list. After the start the parent drops its
 * write end of the pipe, drains the output and only then waits. Handles are owned by small guards,
 * so an early return releases what was opened so far.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"
#include "platform/process.hpp"
#include "support/quote.hpp"

namespace platform {
namespace {

std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool is_file(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// A dot counts only after the last separator: "C:\v1.2\tool" has no extension, "tool.exe" has one.
bool has_extension(std::string_view name) {
  const auto slash = name.find_last_of("\\/");
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

// Only real executables are run: batch files would be started through cmd,
// whose parsing of the command line does not follow the quoting above. The
// working directory is not searched, only PATH.
std::optional<std::wstring> look_path(std::string_view program) {
  if (program.empty()) return std::nullopt;
  static const char* const exts[] = {".exe", ".com"};
  // A name without an extension is tried with each suffix in order, so "tool" finds tool.exe
  // before tool.com.
  auto try_name = [&](const std::string& base) -> std::optional<std::wstring> {
    if (has_extension(base)) {
      const std::wstring w = widen(base);
      if (is_file(w)) return w;
      return std::nullopt;
    }
    for (const char* ext : exts) {
      const std::wstring w = widen(base + ext);
      if (is_file(w)) return w;
    }
    return std::nullopt;
  };
  // A separator or a drive colon makes the name a path, which is checked directly without going
  // through PATH.
  if (program.find_first_of("\\/:") != std::string_view::npos) return try_name(std::string(program));
  const std::string path = get_env("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(';', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // PATH entries may be quoted, and the quotes are not part of the folder name. Empty entries
    // are skipped, since joining one would look in the working directory: "C:\x";;D:\bin searches
    // two folders.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (auto found = try_name(dir + std::string(program))) return found;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Owns a kernel handle and closes it once; copying is disabled because two owners would close the
// same handle. The constructor turns INVALID_HANDLE_VALUE into null, so that reset has one empty
// value to test.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

HANDLE open_null(DWORD access) {
  // TRUE makes the handle inheritable, which it must be to appear in the child's handle list.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of this process's standard handles, or the
// null device when there is none.
HANDLE inheritable_std(DWORD which) {
  HANDLE h = GetStdHandle(which);
  HANDLE dup = nullptr;
  // A duplicate is handed out so that the caller can close it without closing this process's own
  // standard handle.
  if (h && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return dup;
  }
  return open_null(GENERIC_WRITE);
}

}  // namespace

// If the child cannot be started, started is not set and error holds the reason. A child that ran
// and failed has started set and, for code 3, exit_status 3 and the error "exit status 3".
ProcessResult run_process(std::string_view program, const std::vector<std::string>& args, ProcessOutput output) {
  ProcessResult result;
  const auto resolved = look_path(program);
  if (!resolved) {
    result.error = "exec: " + support::quote(program) + ": executable file not found in %PATH%";
    return result;
  }

  const bool capture = output == ProcessOutput::stdout_only || output == ProcessOutput::combined;
  Handle null_in(open_null(GENERIC_READ));
  Handle out_handle, err_handle, read_end, write_end;
  if (capture) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) {
      result.error = "exec: " + support::quote(program) + ": " + system_message(GetLastError());
      return result;
    }
    // The pipe is created with both ends inheritable; the read end belongs to this process alone,
    // so inheritance is taken back.
    SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE child_out = nullptr;
  HANDLE child_err = nullptr;
  switch (output) {
    case ProcessOutput::discard:
      out_handle.h = open_null(GENERIC_WRITE);
      child_out = child_err = out_handle.h;
      break;
    case ProcessOutput::inherit:
      out_handle.h = inheritable_std(STD_OUTPUT_HANDLE);
      err_handle.h = inheritable_std(STD_ERROR_HANDLE);
      child_out = out_handle.h;
      child_err = err_handle.h;
      break;
    case ProcessOutput::stdout_only:
      err_handle.h = open_null(GENERIC_WRITE);
      child_out = write_end.h;
      child_err = err_handle.h;
      break;
    case ProcessOutput::combined:
      child_out = child_err = write_end.h;
      break;
  }

  // Only these handles are inherited, so a concurrently started child never
  // holds another child's pipe open.
  std::vector<HANDLE> inherit = {null_in.h, child_out, child_err};
  // Discard and combined use one handle for both outputs, and the list must not name a handle
  // twice: {in, x, x} becomes {in, x}. Sorting puts equal handles side by side for unique.
  std::sort(inherit.begin(), inherit.end());
  inherit.erase(std::unique(inherit.begin(), inherit.end()), inherit.end());
  inherit.erase(std::remove(inherit.begin(), inherit.end(), nullptr), inherit.end());

  SIZE_T attr_size = 0;
  // This call is expected to fail; it only reports the buffer size for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // The attribute list keeps a pointer to the handles rather than a copy, so inherit must stay
  // alive and unchanged until the list is deleted.
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    result.error = "exec: " + support::quote(program) + ": " + system_message(GetLastError());
    return result;
  }
  // Declared after attr_buf and inherit, so it is destroyed before them and deletes the list while
  // its memory still exists.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)> attr_guard(
      attrs, DeleteProcThreadAttributeList);

  STARTUPINFOEXW si{};
  // The size must be that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = attrs;

  // CreateProcessW may write into the command line, so it needs a modifiable buffer. The child
  // sees the program name as the caller gave it, while the resolved path decides which file runs.
  std::wstring cmdline = widen(windows_command_line(program, args));
  PROCESS_INFORMATION pi{};
  const BOOL created = CreateProcessW(resolved->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  // Read before write_end is closed, since that call could replace the error code.
  const DWORD create_error = created ? 0 : GetLastError();
  // While this process held a write end, the read loop below would never see the end of the pipe.
  write_end.reset();
  if (!created) {
    result.error = "exec: " + support::quote(program) + ": " + system_message(create_error);
    return result;
  }
  result.started = true;
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);

  // Drained before waiting: a child that fills the pipe blocks until someone reads, so waiting
  // first could hang both sides. The loop ends once the last write end is closed.
  if (capture) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end.h, buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
  }
  WaitForSingleObject(process.h, INFINITE);
  // Starts at 1 so that a failed query counts as a failed run, not as success.
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  result.exit_status = static_cast<int>(code);
  if (code != 0) result.error = "exit status " + std::to_string(code);
  return result;
}

}  // namespace platform
