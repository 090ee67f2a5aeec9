// The TLS server of client-side termination over real loopback sockets:
// certificate choice by name and "acme-tls/1", the protocol each mode
// negotiates for what a visitor offers, and the handshake bound.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include "ferrovel/tls/acme/keys.hpp"
#include "ferrovel/tls/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ferrovel::tls;
using namespace std::chrono_literals;

// A name has an ordinary certificate and, while its challenge is pending, a
// challenge certificate; the lookup records what it was asked.
struct FakeLookup : CertLookup {
  std::map<std::string, std::shared_ptr<const CertifiedKey>> certs;
  std::map<std::string, std::shared_ptr<const CertifiedKey>> challenges;
  // Mutable, like the record it guards, because the overridden lookup is const and still has to
  // write down each request.
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, bool>> asked;
  std::expected<std::shared_ptr<const CertifiedKey>, std::string> certificateFor(std::string_view name,
                                                                                 bool acmeTls) const override {
    std::lock_guard lock(mu);
    // Recorded before the search, so a name without a certificate shows up here too.
    asked.emplace_back(std::string(name), acmeTls);
    // A pending challenge wins only for an ACME hello; without one the search falls through to the
    // ordinary certificate.
    if (acmeTls)
      if (auto it = challenges.find(std::string(name)); it != challenges.end()) return it->second;
    if (auto it = certs.find(std::string(name)); it != certs.end()) return it->second;
    return std::unexpected("no certificate for \"" + std::string(name) + "\"");
  }
};

// The mark goes in as the key authorization. Tests that need two certificates for one name tell
// them apart by serial number.
std::shared_ptr<const CertifiedKey> selfSigned(const std::string& name, const std::string& mark) {
  auto c = acme::challengeCertificate(name, mark);
  EXPECT_TRUE(c.has_value());
  return *c;
}

struct Outcome {
  // Stays at this error if the server coroutine never finishes, so a test that expects success
  // can't pass by accident.
  std::expected<std::string, std::string> server = std::unexpected("not run");
  // Empty both when no protocol was agreed and when the handshake failed; clientOk tells the two
  // apart.
  std::string clientProtocol;
  bool clientOk = false;
  std::string peerDigest;  // the serial number the visitor saw
};

// The text is copied into a std::string before the OpenSSL buffers are released, since both the
// number and its hex form belong to the caller.
std::string serialOf(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// One handshake between a visitor (SNI `name`, offering `offer`) and the
// server of `mode`.
Outcome handshake(ServerMode mode, std::shared_ptr<FakeLookup> lookup, const std::string& name,
                  const std::vector<std::string>& offer, bool sendHello = true,
                  std::chrono::nanoseconds bound = 5s) {
  // One io_context drives both ends on the calling thread, so the callbacks below write to the
  // outcome without a lock.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client reads back from the acceptor;
  // parallel runs don't collide.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = makeServerContext(mode, lookup);
  Outcome out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> tls(std::move(sock), server->context());
    out.server = co_await serverHandshake(tls, bound);
  }, asio::detached);

  // No verify mode is set, so OpenSSL's client default applies and the self-signed test
  // certificates are accepted.
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> client(io, cctx);
  // This blocking connect returns although the accept hasn't run yet: the listening socket's
  // backlog completes the TCP connection in the kernel.
  client.next_layer().connect(acc.local_endpoint());
  // Without a hello the client stays connected and silent, leaving the server to wait for bytes
  // that never come.
  if (sendHello) {
    if (!name.empty()) SSL_set_tlsext_host_name(client.native_handle(), name.c_str());
    std::string wire;
    for (const auto& p : offer) {
      // ALPN wants each name preceded by its length in one byte, so h2 becomes 02 68 32.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // With an empty offer the call is skipped and the hello carries no ALPN extension at all.
    if (!wire.empty())
      SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
      out.clientOk = !ec;
      if (ec) return;
      const unsigned char* p = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(client.native_handle(), &p, &len);
      out.clientProtocol.assign(reinterpret_cast<const char*>(p), len);
      // The get1 form hands over a reference of its own, hence the X509_free below.
      X509* peer = SSL_get1_peer_certificate(client.native_handle());
      if (peer != nullptr) {
        out.peerDigest = serialOf(peer);
        X509_free(peer);
      }
    });
  }
  // Returns as soon as no work is left; the ten seconds only keep a stuck handshake from hanging
  // the test.
  io.run_for(10s);
  return out;
}

struct AlpnCase {
  ServerMode mode;
  std::vector<std::string> offer;
  std::string negotiated;
};

// The server's preference decides, not the visitor's: clientTls picks http/1.1 though h2 is listed
// first, and client picks h2 though it comes second. An offer without a match, such as spdy/3,
// leaves the protocol empty and the handshake still completes.
TEST(TlsServer, NegotiatesTheModesProtocolsInTheServersOrder) {
  const std::vector<AlpnCase> cases = {
      {ServerMode::clientTls, {"h2", "http/1.1"}, "http/1.1"},
      {ServerMode::clientTls, {"h2"}, "h2"},
      {ServerMode::clientTls, {}, ""},
      {ServerMode::clientTls, {"spdy/3"}, ""},
      {ServerMode::client, {"http/1.1", "h2"}, "h2"},
      // An "http/1.1"-only visitor completes without a protocol and is then
      // served HTTP/1.1.
      {ServerMode::client, {"http/1.1"}, ""},
      {ServerMode::client, {}, ""},
      {ServerMode::client, {"acme-tls/1", "h2"}, "h2"},
  };
  auto lookup = std::make_shared<FakeLookup>();
  lookup->certs["example.test"] = selfSigned("example.test", "ordinary");
  for (const auto& c : cases) {
    auto o = handshake(c.mode, lookup, "example.test", c.offer);
    SCOPED_TRACE(::testing::PrintToString(c.offer));
    ASSERT_TRUE(o.server.has_value()) << o.server.error();
    EXPECT_TRUE(o.clientOk);
    EXPECT_EQ(*o.server, c.negotiated);
    // Both ends must report the same protocol, as the server's result alone wouldn't show what the
    // visitor was told.
    EXPECT_EQ(o.clientProtocol, c.negotiated);
  }
}

TEST(TlsServer, ChallengeCertificateOnlyForAcmeTlsHellos) {
  auto lookup = std::make_shared<FakeLookup>();
  auto ordinary = selfSigned("a.test", "ordinary");
  auto challenge = selfSigned("a.test", "key-authorization");
  lookup->certs["a.test"] = ordinary;
  lookup->challenges["a.test"] = challenge;

  for (auto mode : {ServerMode::client, ServerMode::clientTls}) {
    // Capitals and a trailing dot are sent on purpose: the maps hold only a.test, so the handshake
    // succeeds only if the server normalises the name first.
    auto v = handshake(mode, lookup, "A.Test.", {"acme-tls/1"});
    ASSERT_TRUE(v.server.has_value()) << v.server.error();
    EXPECT_EQ(*v.server, "acme-tls/1");
    EXPECT_EQ(v.peerDigest, serialOf(challenge->leaf()));

    // The challenge is still pending here, yet a visitor offering h2 must get the ordinary
    // certificate.
    auto visitor = handshake(mode, lookup, "a.test", {"h2"});
    ASSERT_TRUE(visitor.server.has_value());
    EXPECT_EQ(visitor.peerDigest, serialOf(ordinary->leaf()));
  }
  std::lock_guard lock(lookup->mu);
  // The name reaches the lookup in lower case without the trailing dot.
  EXPECT_EQ(lookup->asked.front(), (std::pair<std::string, bool>{"a.test", true}));
}

TEST(TlsServer, NoCertificateFailsTheHandshakeWithTheLookupsReason) {
  auto lookup = std::make_shared<FakeLookup>();
  auto o = handshake(ServerMode::clientTls, lookup, "unknown.test", {"http/1.1"});
  ASSERT_FALSE(o.server.has_value());
  // The lookup's own text has to come through unchanged, not a general OpenSSL alert message.
  EXPECT_EQ(o.server.error(), "no certificate for \"unknown.test\"");
  EXPECT_FALSE(o.clientOk);
}

TEST(TlsServer, AVisitorThatNeverSendsItsHelloIsCutOffAtTheBound) {
  auto lookup = std::make_shared<FakeLookup>();
  const auto start = std::chrono::steady_clock::now();
  auto o = handshake(ServerMode::clientTls, lookup, "x.test", {}, /*sendHello=*/false, 200ms);
  ASSERT_FALSE(o.server.has_value());
  EXPECT_EQ(o.server.error(), "tls: handshake timed out");
  // Nine seconds lies below the ten-second limit in handshake(), so passing shows that the 200 ms
  // bound ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(TlsServer, ChallengeCertificateCarriesTheCriticalAcmeIdentifier) {
  auto c = acme::challengeCertificate("b.test", "token.thumb");
  ASSERT_TRUE(c.has_value());
  X509* x = (*c)->leaf();
  // The last argument, 1, accepts only the dotted number, so the lookup doesn't depend on OpenSSL
  // knowing a name for it.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int idx = X509_get_ext_by_OBJ(x, oid, -1);
  // Freed before the assertion, which would otherwise leave the function with the object still
  // allocated.
  ASN1_OBJECT_free(oid);
  ASSERT_GE(idx, 0);
  // The pointer belongs to the certificate and must not be freed.
  X509_EXTENSION* ext = X509_get_ext(x, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  // DER OCTET STRING of 32 bytes: 04 20 + SHA-256("token.thumb").
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>("token.thumb"), 11, digest);
  std::string expected("\x04\x20", 2);
  expected.append(reinterpret_cast<char*>(digest), 32);
  // The extension's value is itself DER, so the inner header is part of the data: 2 bytes plus the
  // 32 of the digest, 34 in all.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                        static_cast<std::size_t>(ASN1_STRING_length(data))),
            expected);
  EXPECT_TRUE((*c)->covers("b.test"));
  EXPECT_FALSE((*c)->covers("c.test"));
  EXPECT_EQ(X509_check_issued(x, x), X509_V_OK);  // self-signed
}

}  // namespace
