#pragma once

// The library's error value: the exact text shown to the user, and a kind for
// the callers that branch on what failed. Success is the value of a
// std::expected<T, Error>; no exception carries an error across a module.

#include <string>
#include <utility>

namespace ferrovel {

struct Error {
  enum class Kind {
    failure,               // nothing to branch on: only the text matters
    errRegisterTransient,  // a registration failure worth retrying
    dial,                  // a tunnel session could not reach its server
    handshake,             // the SSH handshake or authentication failed
  };

  std::string message;
  Kind kind = Kind::failure;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ferrovel
