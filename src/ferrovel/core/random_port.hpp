#pragma once

// randomOpenPort: a TCP port that is free on 127.0.0.1 at the moment of the
// call.

#include <expected>
#include <string>

namespace ferrovel {

// Errors: the listener's failure text ("listen tcp 127.0.0.1:0: ...").
std::expected<int, std::string> randomOpenPort();

}  // namespace ferrovel
