#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support {

// Go's base64.StdEncoding.DecodeString: the standard alphabet, padding
// required, carriage returns and line feeds ignored anywhere; the error is
// Go's "illegal base64 data at input byte N".
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Go's base64.StdEncoding.EncodeToString (standard alphabet, padded).
std::string base64_encode(std::string_view data);

}  // namespace support
