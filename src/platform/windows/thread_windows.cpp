/*
 * Starts detached Win32 threads that run a std::function. The callable is moved to the heap and
 * travels through the thread's LPVOID argument from start_thread to run, which destroys it; a
 * failed start comes back as Windows' own error text.
 */
#include <windows.h>

#include <memory>

#include "platform/thread.hpp"

namespace platform {
namespace {

DWORD WINAPI run(LPVOID arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

std::string last_error_text(DWORD err) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(err);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace

std::expected<void, std::string> start_thread(std::function<void()> fn, std::size_t stack_bytes) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  // The flag makes stack_bytes the reserved size; without it CreateThread would take it as the
  // initial commit.
  HANDLE h = CreateThread(nullptr, stack_bytes, &run, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == nullptr) return std::unexpected(last_error_text(GetLastError()));
  owned.release();  // the thread owns it now
  // Closing the handle does not stop the thread.
  CloseHandle(h);
  return {};
}

}  // namespace platform
