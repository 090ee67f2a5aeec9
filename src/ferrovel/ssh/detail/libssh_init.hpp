#pragma once

#include <mutex>

#include <libssh/libssh.h>

namespace ferrovel::ssh::detail {

// libssh's global state, set up once per process before its first use.
inline void libssh_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace ferrovel::ssh::detail
