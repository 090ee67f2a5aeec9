#pragma once

// Detached threads with a stack size of our choosing, and a failure to
// create one reported as a value (std::thread would throw, and an uncaught
// throw ends the process).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace platform {

// Runs fn on a new detached thread with a stack of stack_bytes (rounded up
// to what the system accepts). The error is the reason the thread could not
// be created, e.g. "resource temporarily unavailable"; fn is not run then.
std::expected<void, std::string> start_thread(std::function<void()> fn, std::size_t stack_bytes);

}  // namespace platform
