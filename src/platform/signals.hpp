#pragma once

// Interrupt (Ctrl-C) and termination requests delivered to the program as a
// plain callback: SIGINT and SIGTERM on POSIX, the console control handler on
// Windows. While a watch is alive these requests no longer end the process
// the default way; they call the callback instead, on a thread of the watch.

#include <functional>
#include <memory>

namespace platform {

class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;  // stops listening, restores the default
};

// Starts listening. `on_signal` may be called more than once (once per
// request); it must be quick and thread-safe. Only one watch is meant to be
// alive at a time.
std::unique_ptr<InterruptWatch> watch_interrupts(std::function<void()> on_signal);

}  // namespace platform
