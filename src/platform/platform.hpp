#pragma once

// Everything that differs between Windows and POSIX lives behind this header.
// posix/ and windows/ hold the two implementations; only one is compiled.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The user's home directory: USERPROFILE on Windows, HOME on POSIX.
// None when it cannot be determined (unset or empty).
std::optional<std::string> home_dir();

// The environment variable's value; none when it is unset.
std::optional<std::string> get_env(std::string_view name);
// Sets (or, with none, removes) an environment variable of this process.
void set_env(std::string_view name, const std::optional<std::string>& value);

// The machine's host name; empty when the lookup fails.
std::string host_name();

// Absolute path of the running executable; none when it cannot be found.
std::optional<std::string> executable_path();

// Process id of this process.
long process_id();

// Separator of entries in PATH-like lists: ';' on Windows, ':' elsewhere.
char list_separator();

// Separator of path elements: '\\' on Windows, '/' elsewhere.
char path_separator();

// Makes standard output and standard error unbuffered, so that every message
// reaches its stream at once (and, on Windows, puts the console into UTF-8
// and virtual-terminal mode so ANSI colour sequences pass through).
void init_console();

// Puts standard input and output into binary mode (Windows would otherwise
// translate line ends and stop reading at Ctrl-Z); nothing to do on POSIX.
void binary_stdio();

// Reads what standard input has, at most n bytes: waits only until some
// bytes are there (not until n are). 0 at the end of input or on an error.
std::size_t read_stdin(char* buf, std::size_t n);

// A native socket handle (a descriptor on POSIX, a SOCKET on Windows).
using NativeSocket = std::intptr_t;

// A second handle to the same open socket, owned by the caller (closing one
// handle leaves the other usable; shutting the socket down affects both).
// Errors: the system's reason as text.
std::expected<NativeSocket, std::string> duplicate_socket(NativeSocket s);

// Acknowledges what a TCP socket has received at once instead of letting the
// system delay the acknowledgement for a possible reply. A peer that holds
// back small writes until its earlier ones are acknowledged (Nagle's
// algorithm) then sends them without waiting for the delayed-ACK timer.
// Best effort: does nothing where the system has no such switch.
void acknowledge_now(NativeSocket s);

}  // namespace platform
