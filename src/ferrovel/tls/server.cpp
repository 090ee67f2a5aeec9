/*
 * Configures OpenSSL to pick a certificate and an application protocol for each visitor's
 * handshake. The hello callback runs first: it reads the server name and offered protocols from
 * the raw extensions, asks the lookup, and installs the certificate on that one connection. The
 * ALPN callback then chooses from the server's list, kept in wire format by the context. When the
 * hello callback refuses, it leaves its reason on the SSL object, where the error text function
 * finds it after the handshake has failed.
 */
#include "ferrovel/tls/server.hpp"

#include <cctype>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

namespace ferrovel::tls {

namespace {

// Per-handshake note of why the certificate lookup failed.
int reasonIndex() {
  // The index is reserved once per process; the callback frees a connection's note together with
  // its SSL object.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}

void setReason(SSL* ssl, std::string reason) {
  // A note already present is deleted first, since storing a new pointer does not free the old
  // one.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, reasonIndex()));
  SSL_set_ex_data(ssl, reasonIndex(), new std::string(std::move(reason)));
}

const std::string* reasonOf(SSL* ssl) { return static_cast<const std::string*>(SSL_get_ex_data(ssl, reasonIndex())); }

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The host name of a server_name extension (RFC 6066): empty when absent or
// malformed.
std::string parseServerName(const unsigned char* p, std::size_t len) {
  if (len < 2) return {};
  std::size_t list = be16(p);
  p += 2;
  len -= 2;
  if (list > len) return {};
  while (list >= 3) {
    const unsigned type = p[0];
    const std::size_t n = be16(p + 1);
    // An entry is one type byte, two length bytes and n name bytes: "a.io" has n = 4 and takes 7.
    // One that overruns the list makes the whole extension count as no name.
    if (3 + n > list) return {};
    if (type == TLSEXT_NAMETYPE_host_name) {
      std::string name(reinterpret_cast<const char*>(p + 3), n);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!name.empty() && name.back() == '.') name.pop_back();
      return name;
    }
    p += 3 + n;
    list -= 3 + n;
  }
  return {};
}

// The protocols of an ALPN extension or of a wire-format list.
std::vector<std::string> parseProtocolList(const unsigned char* p, std::size_t len) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < len) {
    const std::size_t n = p[i];
    // A zero length or an overrun ends the parse, keeping the protocols read so far. The check
    // also keeps the bytes read below inside the buffer.
    if (n == 0 || i + 1 + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
    i += 1 + n;
  }
  return out;
}

std::vector<std::string> offeredProtocols(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) != 1 || len < 2)
    return {};
  const std::size_t list = be16(p);
  if (list + 2 > len) return {};
  return parseProtocolList(p + 2, list);
}

int onClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* lookup = static_cast<const CertLookup*>(arg);
  std::string name;
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  // OpenSSL has not processed the extensions yet at this stage, so the name is taken from the raw
  // hello.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1) name = parseServerName(p, len);
  bool acmeTls = false;
  for (const auto& proto : offeredProtocols(ssl)) acmeTls = acmeTls || proto == kAcmeTlsProtocol;

  auto cert = lookup->certificateFor(name, acmeTls);
  if (!cert) {
    setReason(ssl, cert.error());
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The stack only borrows the certificates, which the CertifiedKey owns; sk_X509_free below
  // releases the stack alone.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& x : (*cert)->chain()) sk_X509_push(chain, x.get());
  // The last argument, 1, lets this replace a certificate and key already set on the connection.
  const int ok = SSL_use_cert_and_key(ssl, (*cert)->leaf(), (*cert)->key(), chain, 1);
  sk_X509_free(chain);  // SSL_use_cert_and_key took references of its own
  if (ok != 1) {
    setReason(ssl, "tls: the certificate cannot be used");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  const auto server = parseProtocolList(reinterpret_cast<const unsigned char*>(wire->data()), wire->size());
  const auto offered = parseProtocolList(in, inlen);
  const std::string chosen = chooseProtocol(server, offered);
  // NOACK lets the handshake go on without a negotiated protocol.
  if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
  // Point into the visitor's list, which lives as long as the hello.
  std::size_t i = 0;
  // chosen came from parsing these same bytes, so it is met before any malformed entry.
  while (i < inlen) {
    const std::size_t n = in[i];
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == chosen) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::vector<std::string> applicationProtocols(ServerMode mode) {
  if (mode == ServerMode::client) return {"h2", std::string(kAcmeTlsProtocol)};
  return {"http/1.1", "h2", std::string(kAcmeTlsProtocol)};
}

// The outer loop runs over the server's list, so its order decides: server "http/1.1", "h2"
// against offered "h2", "http/1.1" gives "http/1.1".
std::string chooseProtocol(const std::vector<std::string>& server, const std::vector<std::string>& offered) {
  for (const auto& s : server)
    for (const auto& o : offered)
      if (s == o) return s;
  return {};
}

ServerContext::ServerContext(ServerMode mode, std::shared_ptr<const CertLookup> lookup)
    : mode_(mode), lookup_(std::move(lookup)), ctx_(boost::asio::ssl::context::tls_server) {
  for (const auto& p : applicationProtocols(mode)) {
    // Each name follows its length byte: "h2" becomes 2, 'h', '2'.
    alpnWire_.push_back(static_cast<char>(p.size()));
    alpnWire_ += p;
  }
  SSL_CTX* ctx = ctx_.native_handle();
  // OpenSSL keeps bare pointers to the lookup and to alpnWire_; the members behind them must
  // outlive every handshake.
  SSL_CTX_set_client_hello_cb(ctx, onClientHello, const_cast<CertLookup*>(lookup_.get()));
  SSL_CTX_set_alpn_select_cb(ctx, onAlpn, &alpnWire_);
}

std::shared_ptr<ServerContext> makeServerContext(ServerMode mode, std::shared_ptr<const CertLookup> lookup) {
  return std::make_shared<ServerContext>(mode, std::move(lookup));
}

namespace detail {

std::string handshakeErrorText(SSL* ssl, const boost::system::error_code& ec, bool timedOut) {
  // The time-out comes first because closing the transport also sets ec, and the lookup's reason
  // precedes the less specific TLS error.
  if (timedOut) return "tls: handshake timed out";
  if (const auto* reason = reasonOf(ssl)) return *reason;
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return "EOF";
  if (ec == boost::asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: ") + (r != nullptr ? r : ec.message());
  }
  return ec.message();
}

}  // namespace detail

}  // namespace ferrovel::tls
