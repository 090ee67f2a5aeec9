#include <windows.h>

#include <mutex>

#include "platform/signals.hpp"

namespace platform {

namespace {

// The console calls the handler on a thread of its own; it forwards the
// request to the watch's callback and reports it handled.
std::mutex g_mu;
std::function<void()> g_fn;

BOOL WINAPI console_handler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::function<void()> fn;
      {
        std::lock_guard g(g_mu);
        fn = g_fn;
      }
      if (!fn) return FALSE;
      fn();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class WindowsWatch final : public InterruptWatch {
 public:
  explicit WindowsWatch(std::function<void()> fn) {
    {
      std::lock_guard g(g_mu);
      g_fn = std::move(fn);
    }
    ::SetConsoleCtrlHandler(&console_handler, TRUE);
  }
  ~WindowsWatch() override {
    ::SetConsoleCtrlHandler(&console_handler, FALSE);
    std::lock_guard g(g_mu);
    g_fn = nullptr;
  }
};

}  // namespace

std::unique_ptr<InterruptWatch> watch_interrupts(std::function<void()> on_signal) {
  return std::make_unique<WindowsWatch>(std::move(on_signal));
}

}  // namespace platform
