#include "ferrovel/client.hpp"

namespace ferrovel {

// Placeholder until the SSH transport lands.
std::optional<Error> Client::BoreTunnel(const Context&, Tunnel) {
  return Error{"tunnel sessions are not available in this build"};
}

}  // namespace ferrovel
