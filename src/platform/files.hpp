#pragma once

// File-system operations with the error texts the rest of the program shows:
// Go's "OP PATH: reason" (for example "open /home/u/.ferrovel/client.json:
// permission denied", "rename OLD NEW: reason").

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The whole file; the error is "open PATH: reason" or "read PATH: reason".
std::expected<std::string, std::string> read_file(const std::string& path);

// Creates the directory and every missing parent with the given permission
// bits (POSIX; on Windows the profile's inherited access rules apply). An
// existing directory is success; an existing non-directory is
// "mkdir PATH: not a directory".
std::expected<void, std::string> make_dirs(const std::string& path, unsigned mode);

// Replaces the file's content atomically: a new temporary file in the same
// directory, created exclusively with the given permission bits, receives
// the bytes, is flushed to the disk and closed, then renamed over path. A
// failure at any step removes the temporary file and leaves the old file as
// it was, so readers see either the old or the new content, never a mix or
// a truncated file. Errors: "open TMP: reason", "write TMP: reason",
// "sync TMP: reason", "close TMP: reason", "rename TMP PATH: reason".
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data, unsigned mode);

// Removes a file; a missing file is success. Error: "remove PATH: reason".
std::expected<void, std::string> remove_file(const std::string& path);

// Renames a file, replacing a file at the new name. Windows refuses to
// delete or overwrite the image of a running program, but such a file may
// be renamed within its volume. Error: "rename FROM TO: reason".
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to);

// The permission bits of a file (POSIX mode & 0777); none when it cannot be
// examined. On Windows: 0666, or 0444 for a read-only file.
std::expected<unsigned, std::string> file_mode(const std::string& path);

// Joins two path elements with the platform's separator and cleans the
// result lexically like Go's filepath.Join (repeated separators, "." and
// ".." elements). An empty dir gives name alone.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace platform
