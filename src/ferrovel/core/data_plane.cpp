#include "ferrovel/core/data_plane.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrovel/core/log.hpp"

namespace ferrovel {

namespace {

// The data plane has one thread, like OpenSSH's client. A session's work is
// serial anyway (libssh is not thread-safe: every call of a session runs on
// its strand), and for a raw relay a second thread cost more than it gave:
// each 32 KiB of channel data went back and forth between the session's
// strand and the channel's, and with two threads every such hand-over woke
// the other thread (a futex or an epoll interrupt), 20 to 120 context
// switches per MiB relayed (docs/ssh-transport.md). What is stacked on a
// channel that ends TLS costs far more per byte and per request than that
// hand-over, so it gets threads of its own (streamPlane).
constexpr int kDataPlaneThreads = 1;
constexpr int kMaxStreamThreads = 8;

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  Runtime(int n, const char* name) : io(n) {
    // The reactor (its epoll and wake-up descriptors) is made now rather
    // than by the first socket or timer of a channel that lands here, so the
    // process's descriptors settle when the plane starts.
    { boost::asio::steady_timer reactor(io); }
    for (int i = 0; i < n; ++i) {
      // Short of threads (a memory limit), it runs on fewer; with none at
      // all the caller gets the error (and the next call tries again).
      try {
        threads.emplace_back([this, name] {
          for (;;) {
            try {
              io.run();
              return;
            } catch (...) {
              // A handler that throws must not take the whole plane down.
              logException(name, std::current_exception());
            }
          }
        });
      } catch (const std::system_error&) {
        if (threads.empty()) throw;
        break;
      }
    }
  }
};

int configuredStreamThreads() {
  if (const char* v = std::getenv("FERROVEL_STREAM_THREADS"); v != nullptr && *v != '\0') {
    const std::string_view s(v);
    int n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && n >= 0) return std::min(n, 64);
  }
  // With two processors or fewer the visitors, sshd and the targets share
  // them with both planes: the stream plane gave no more requests per second
  // there, and a longer tail of latency (docs/ssh-transport.md).
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (cpus <= 2) return 0;
  return std::min(cpus - 1, kMaxStreamThreads);
}

}  // namespace

boost::asio::io_context& dataPlane() {
  // Never destroyed: the threads run until the process ends, and handlers may
  // still be queued while static objects are being torn down at exit.
  static Runtime* rt = new Runtime(kDataPlaneThreads, "data plane");
  return rt->io;
}

int streamPlaneThreads() {
  static const int n = configuredStreamThreads();
  return n;
}

// One io_context per thread, not one io_context with several: with one
// thread an io_context hands work between strands in the thread's own queue
// and a post from another thread interrupts its reactor, where several
// threads of one io_context wake each other through a condition variable for
// every handler (a futex call and a context switch per hand-over, most of
// the CPU time of a TLS bulk transfer).
boost::asio::io_context& streamPlane() {
  const int n = streamPlaneThreads();
  if (n == 0) return dataPlane();
  static std::vector<Runtime*>* planes = [n] {
    auto* v = new std::vector<Runtime*>();
    for (int i = 0; i < n; ++i) {
      try {
        v->push_back(new Runtime(1, "stream plane"));
      } catch (const std::system_error&) {
        if (v->empty()) throw;
        break;
      }
    }
    return v;
  }();
  static std::atomic<unsigned> next{0};
  return (*planes)[next.fetch_add(1, std::memory_order_relaxed) % planes->size()]->io;
}

}  // namespace ferrovel
