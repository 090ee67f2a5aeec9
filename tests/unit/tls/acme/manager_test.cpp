// The certificate manager's pure parts: which names may reach the storage's
// file names, which authority a configuration picks, and the renewal
// decisions that need no authority (a stored certificate is reused).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "ferrovel/control/client.hpp"
#include "ferrovel/tls/acme/jws.hpp"
#include "ferrovel/tls/acme/keys.hpp"
#include "ferrovel/tls/acme/manager.hpp"
#include "ferrovel/tls/cert_config.hpp"
#include "platform/platform.hpp"

namespace {

using namespace ferrovel::tls::acme;

TEST(AcmeNames, OnlyHostNamesReachTheStorage) {
  struct Case {
    std::string in;
    std::string out;  // empty: rejected
  };
  const std::vector<Case> cases = {
      {"Example.Test.", "example.test"},
      {"a-b.example.test", "a-b.example.test"},
      {"../../etc", ""},
      {"a/b.test", ""},
      {"a\\b.test", ""},
      {"a..test", ""},
      {".test", ""},
      {"", ""},
      {"*.example.test", ""},
      {"name with space.test", ""},
  };
  for (const auto& c : cases) {
    auto r = checkedName(c.in);
    if (c.out.empty()) EXPECT_FALSE(r.has_value()) << c.in;
    else EXPECT_EQ(r.value_or("?"), c.out) << c.in;
  }
}

TEST(AcmeConfiguration, AuthorityChoiceAndStorage) {
  struct Case {
    bool staging;
    std::string ca;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, "", productionDirectory()},
      {true, "", stagingDirectory()},
      {true, "https://ca.test/dir", "https://ca.test/dir"},
      {false, "https://ca.test/dir", "https://ca.test/dir"},
  };
  for (const auto& c : cases) {
    ferrovel::ClientConfig cfg;
    cfg.AcmeUseStaging = c.staging;
    cfg.AcmeCa = c.ca;
    cfg.CertDir = "/tmp/ferrovel-certs-test";
    cfg.AcmeEmail = "ops@example.test";
    auto certs = ferrovel::configureCertificates(cfg);
    ASSERT_TRUE(certs.has_value());
    const auto& m = (*certs)->manager->config();
    EXPECT_EQ(m.directoryUrl, c.expected);
    EXPECT_EQ(m.storageRoot, "/tmp/ferrovel-certs-test");
    EXPECT_EQ(m.email, "ops@example.test");
    EXPECT_FALSE(m.http01);
    EXPECT_NE(m.challengePort, 0);
    EXPECT_NE(m.challengePort, 443);
  }
  EXPECT_EQ(productionDirectory(), "https://acme-v02.api.letsencrypt.org/directory");
}

TEST(AcmeJws, KeyAuthorizationUsesTheRfc7638Thumbprint) {
  auto key = newKey();
  const std::string jwk = ferrovel::tls::acme::jwk(key.get());
  EXPECT_TRUE(jwk.starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << jwk;
  const std::string ka = keyAuthorization("tok", key.get());
  EXPECT_EQ(ka, "tok." + thumbprint(key.get()));
  EXPECT_EQ(thumbprint(key.get()).size(), 43u);  // 32 bytes, base64url unpadded
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(AcmeManager, AStoredValidCertificateIsServedWithoutTheAuthority) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("ferrovel-acme-test-" + std::to_string(platform::process_id()));
  ManagerConfig cfg;
  cfg.directoryUrl = "https://127.0.0.1:1/dir";  // nothing listens: any request would fail
  cfg.storageRoot = root.string();
  // A self-signed certificate with the name stands in for an issued one.
  auto cert = challengeCertificate("stored.example.test", "x");
  ASSERT_TRUE(cert.has_value());
  const fs::path dir = root / "certificates" / "127.0.0.1-1-dir" / "stored.example.test";
  fs::create_directories(dir);
  {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, (*cert)->leaf());
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::ofstream(dir / "stored.example.test.crt") << std::string(data, static_cast<std::size_t>(n));
    BIO_free(b);
    std::ofstream(dir / "stored.example.test.key") << privateKeyPem((*cert)->key());
  }
  // Before a tunnel's listener serves: the stored one is put in service
  // from storage alone; names that are not host names reach no path.
  {
    auto early = CertManager::create(cfg);
    early->loadFromStorage("../stored.example.test");
    EXPECT_FALSE(early->certificateFor("stored.example.test", false).has_value());
    early->loadFromStorage("Stored.Example.Test");
    auto got = early->certificateFor("stored.example.test", false);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(X509_cmp((*got)->leaf(), (*cert)->leaf()), 0);
  }
  auto m = CertManager::create(cfg);
  EXPECT_FALSE(m->certificateFor("stored.example.test", false).has_value());
  auto r = m->manageSync(ferrovel::Context::background(), {"Stored.Example.Test"});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto got = m->certificateFor("stored.example.test", false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(X509_cmp((*got)->leaf(), (*cert)->leaf()), 0);
  // A name without a certificate fails with the lookup's reason.
  EXPECT_EQ(m->certificateFor("other.example.test", false).error(), "no certificate available for \"other.example.test\"");
  EXPECT_EQ(m->certificateFor("", false).error(), "missing server name");
  fs::remove_all(root);
}

}  // namespace
