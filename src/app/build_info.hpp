#pragma once

// Texts fixed when the program is built (CMake settings FERROVEL_VERSION,
// FERROVEL_DEFAULT_SERVER and FERROVEL_RELEASE_KEYS).
namespace build_info {
// The release tag ("v1.1.121"); empty or "dev" marks a development build.
extern const char* const Version;
// Host of the control server used when the configuration names none.
extern const char* const defaultServer;
// Comma-separated base64 Ed25519 public keys trusted for signed updates.
extern const char* const releaseKeys;
// Unit of the fixed waits of an update (FERROVEL_UPDATE_PAUSE_MS): 2 units
// after stopping the client, 1 after ending other copies, n after the n-th
// failed replacement attempt.
extern const long updatePauseMs;
}  // namespace build_info
