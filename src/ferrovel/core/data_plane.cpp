#include "ferrovel/core/data_plane.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "ferrovel/core/log.hpp"

namespace ferrovel {

namespace {

// One thread, like OpenSSH's client. A session's work is serial anyway
// (libssh is not thread-safe: every call of a session runs on its strand),
// and a second thread cost more than it gave: each 32 KiB of channel data
// went back and forth between the session's strand and the channel's, and
// with two threads every such hand-over woke the other thread (a futex or an
// epoll interrupt), 20 to 120 context switches per MiB relayed
// (docs/ssh-transport.md).
constexpr int kThreads = 1;

struct Runtime {
  boost::asio::io_context io{kThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    for (int i = 0; i < kThreads; ++i) {
      // Short of threads (a memory limit), the data plane runs on fewer;
      // with none at all the caller gets the error (and the next call tries
      // again).
      try {
        threads.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A handler that throws must not take the whole data plane down.
            logException("data plane", std::current_exception());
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

}  // namespace

boost::asio::io_context& dataPlane() {
  // Never destroyed: the threads run until the process ends, and handlers may
  // still be queued while static objects are being torn down at exit.
  static Runtime* rt = new Runtime();
  return rt->io;
}

}  // namespace ferrovel
