#include "ferrovel/core/data_plane.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "ferrovel/core/log.hpp"

namespace ferrovel {

namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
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
