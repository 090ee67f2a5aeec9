/*
 * Builds one certificate manager and hands that same manager to both TLS server contexts, so
 * either mode's handshakes see the same certificates and pending challenges.
 */
#include "ferrovel/tls/cert_config.hpp"

namespace ferrovel {

std::shared_ptr<CertConfig> CertConfig::create() { return create(tls::acme::defaults()); }

std::shared_ptr<CertConfig> CertConfig::create(tls::acme::ManagerConfig config) {
  auto c = std::make_shared<CertConfig>();
  c->manager = tls::acme::CertManager::create(std::move(config));
  c->client = tls::makeServerContext(tls::ServerMode::client, c->manager);
  c->clientTls = tls::makeServerContext(tls::ServerMode::clientTls, c->manager);
  return c;
}

}  // namespace ferrovel
