/*
 * Supplies one shared client context that demands a verified peer certificate; prepareUpstream,
 * called before the handshake, sets the host name sent as SNI and checked against that
 * certificate.
 */
#include "ferrovel/tls/upstream_client.hpp"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <openssl/ssl.h>

#include "platform/tls_roots.hpp"

namespace ferrovel::tls {

namespace asio = boost::asio;

asio::ssl::context& upstreamContext() {
  // Built on the first call and never freed, so streams can use it until the process ends.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    (void)platform::load_system_roots(SSL_CTX_get_cert_store(c->native_handle()));
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

void prepareUpstream(asio::ssl::stream<asio::ip::tcp::socket>& stream, const std::string& host) {
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
}

}  // namespace ferrovel::tls
