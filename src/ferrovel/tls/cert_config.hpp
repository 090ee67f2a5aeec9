#pragma once

// The certificate-manager configuration of a client (certConfig): the one
// manager of the process's client-side TLS, and the TLS server settings of
// the two modes that end TLS here, made once and shared by every tunnel.

#include <chrono>
#include <memory>

#include "ferrovel/tls/acme/manager.hpp"
#include "ferrovel/tls/server.hpp"

namespace ferrovel {

struct CertConfig {
  std::shared_ptr<tls::acme::CertManager> manager;
  std::shared_ptr<tls::ServerContext> client;     // "client": h2, acme-tls/1
  std::shared_ptr<tls::ServerContext> clientTls;  // "client-tls": http/1.1, h2, acme-tls/1
  std::chrono::nanoseconds handshakeTimeout = tls::kDefaultHandshakeTimeout;

  // A configuration with the process-wide defaults (tls::acme::defaults()).
  static std::shared_ptr<CertConfig> create();
  static std::shared_ptr<CertConfig> create(tls::acme::ManagerConfig config);
};

}  // namespace ferrovel
