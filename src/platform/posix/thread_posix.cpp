/*
 * Starts detached threads with a chosen stack size. The callable travels to run through a heap
 * object whose ownership passes to the new thread.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <limits.h>
#include <memory>

#include "platform/thread.hpp"

namespace platform {
namespace {

void* run(void* arg) {
  // Taking ownership first frees the callable when it returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

std::string reason(int err) {
  std::string s = std::strerror(err);
  // "Invalid argument" becomes "invalid argument", but a text starting with two capitals keeps
  // them.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::expected<void, std::string> start_thread(std::function<void()> fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(reason(rc));
  const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t size = stack_bytes < least ? least : stack_bytes;
  // Rounds up to whole pages: 100000 bytes with 4096-byte pages become 25 pages, or 102400.
  size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
  pthread_attr_setstacksize(&attr, size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  const int rc = pthread_create(&id, &attr, &run, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(reason(rc));
  // Released only after success; on the failure return above, owned still frees the callable.
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace platform
