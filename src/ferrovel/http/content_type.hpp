#pragma once

// The content type of a body that declares none, from its first bytes (the
// browsers' sniffing algorithm, as the servers label answers).

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovel::http {

// Looks at most at the first kSniffLen bytes; "application/octet-stream"
// when nothing matches and the bytes look binary, "text/plain;
// charset=utf-8" for text.
std::string detectContentType(std::string_view data);
inline constexpr std::size_t kSniffLen = 512;

}  // namespace ferrovel::http
