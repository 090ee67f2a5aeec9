#pragma once

// A one-line progress indicator for commands that wait on the network. It
// draws "\r<message> <frame>" every interval (frames | / - \), the first one
// only after one interval, and erases its line when stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace app {

struct SpinnerSettings {
  std::chrono::milliseconds interval{100};
  // Where the frames go; standard output when empty.
  std::function<void(std::string_view)> write;
};

class spinner {
 public:
  spinner(spinner&&) noexcept;
  spinner& operator=(spinner&&) noexcept;
  ~spinner();  // stops the spinner if stop() was not called

  // Ends the animation and returns once the line has been erased ("\r\x1b[K"
  // written), so the caller may print right away. Later calls do nothing.
  void stop();

 private:
  struct State;
  explicit spinner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend spinner startSpinner(std::string message, SpinnerSettings settings);
};

// Starts the spinner's task and returns at once.
spinner startSpinner(std::string message, SpinnerSettings settings = {});

}  // namespace app
