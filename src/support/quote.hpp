#pragma once

#include <string>
#include <string_view>

namespace support {

// The text in double quotes with Go's %q escapes (strconv.Quote): \a \b \f
// \n \r \t \v \\ \" for those characters, printable Unicode kept as it is,
// other runes as \xHH (below U+0080), \uHHHH or \UHHHHHHHH, and each byte of
// invalid UTF-8 as \xHH.
std::string quote(std::string_view s);

// Text from a peer made safe to print in a log line or on a terminal: C0
// control characters, DEL and the C1 controls (U+0080 to U+009F) are
// written as escapes (\n \r \t \x1b \u009b ...); everything else (printable
// text, other Unicode, invalid UTF-8) stays byte for byte. With
// keep_line_breaks, line feeds and tabs stay too (free text such as an error
// body, printed on its own lines).
std::string shown(std::string_view s, bool keep_line_breaks = false);

// At most limit bytes of s (cut at a UTF-8 boundary), followed by
// " [... N more bytes]" when something was cut.
std::string capped(std::string_view s, std::size_t limit = 4096);

}  // namespace support
