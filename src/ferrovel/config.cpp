#include "ferrovel/config.hpp"

namespace ferrovel {

// Placeholder until the configuration file lands.
std::optional<ClientConfig> loadClientConfig() { return std::nullopt; }

}  // namespace ferrovel
