#pragma once

#include <string>
#include <string_view>

namespace support {

// The text in double quotes with Go's %q escapes (strconv.Quote): \a \b \f
// \n \r \t \v \\ \" for those characters, printable Unicode kept as it is,
// other runes as \xHH (below U+0080), \uHHHH or \UHHHHHHHH, and each byte of
// invalid UTF-8 as \xHH.
std::string quote(std::string_view s);

}  // namespace support
