#pragma once

// OpenSSL's process-wide set-up and the trusted root certificates of TLS
// clients that verify peers with it.

#include <expected>
#include <string>

using X509_STORE = struct x509_store_st;

namespace platform {

// Runs before anything else uses OpenSSL. On Windows it keeps OpenSSL from
// ever reading a configuration file: its built-in location is a path of the
// build machine, which there names a folder on the current drive that any
// local user could create, and such a file can change TLS settings or load
// code. On POSIX the system's OpenSSL configuration applies as usual.
void init_tls_library();

// Adds the system's trusted roots to store.
//
// SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (directories of hashed PEM
// files) name the roots explicitly on every system. Otherwise:
//   POSIX:   OpenSSL's default file and directory, each replaced by its
//            variable when that one is set (OpenSSL's own rule);
//   Windows: the certificates of the current user's "ROOT" system store
//            (which includes the machine's), except those whose usages
//            exclude server authentication. On Windows the variables, when
//            set, are the only source: the store is not read, and neither
//            are OpenSSL's built-in locations (paths of the build machine,
//            meaningless there).
//
// A source that cannot be read adds nothing, so peers fail verification
// rather than being trusted; the error describes the first such source.
std::expected<void, std::string> load_system_roots(X509_STORE* store);

}  // namespace platform
