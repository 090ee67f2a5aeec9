#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "platform/tls_roots.hpp"

namespace platform {

void init_tls_library() {}

std::expected<void, std::string> load_system_roots(X509_STORE* store) {
  const int ok = X509_STORE_set_default_paths(store);
  ERR_clear_error();  // a missing default file or directory is not an error here
  if (ok != 1) return std::unexpected(std::string("cannot set the default certificate locations"));
  return {};
}

}  // namespace platform
