#pragma once

// Lexical path cleaning shared by the platform layer and the static site
// server.

#include <string>
#include <string_view>

namespace support {

// The shortest path equal to p by lexical processing alone, with sep as the
// separator (Go's path.Clean): repeated separators become one, "." elements
// go, ".." removes the element before it (at the root it is dropped; a
// relative path keeps its leading ".."), no trailing separator except for
// the root. An empty result is ".".
std::string clean_path(std::string_view p, char sep = '/');

}  // namespace support
