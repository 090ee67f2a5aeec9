#include <gtest/gtest.h>

#include <string>

#include "ferrovel/control/config.hpp"

namespace {

using ferrovel::ClientConfig;

ClientConfig full() {
  ClientConfig c;
  c.ServerAddr = "api.example.com:8443";
  c.Token = "tok<&>";
  c.ClientName = "laptop";
  c.CertDir = "C:\\certs";
  c.AcmeEmail = "a@example.com";
  c.AcmeUseStaging = true;
  c.AcmeCa = "https://ca.example/dir";
  c.DnsServer = "1.1.1.1";
  c.BehindProxy = true;
  return c;
}

TEST(ConfigEncode, ExactBytes) {
  ClientConfig three;
  three.ServerAddr = "api.example.com";
  three.Token = "secret";
  three.ClientName = "box";
  three.Version = "v9.9.9";  // never stored
  EXPECT_EQ(ferrovel::encodeClientConfig(three),
            "{\n"
            "  \"serverAddr\": \"api.example.com\",\n"
            "  \"token\": \"secret\",\n"
            "  \"clientName\": \"box\"\n"
            "}");
  EXPECT_EQ(ferrovel::encodeClientConfig(ClientConfig{}), "{}");
  EXPECT_EQ(ferrovel::encodeClientConfig(full()),
            "{\n"
            "  \"serverAddr\": \"api.example.com:8443\",\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"clientName\": \"laptop\",\n"
            "  \"certDir\": \"C:\\\\certs\",\n"
            "  \"acmeEmail\": \"a@example.com\",\n"
            "  \"acmeUseStaging\": true,\n"
            "  \"acmeCa\": \"https://ca.example/dir\",\n"
            "  \"dnsServer\": \"1.1.1.1\",\n"
            "  \"behindProxy\": true\n"
            "}");
  ClientConfig flags_only;
  flags_only.BehindProxy = true;
  EXPECT_EQ(ferrovel::encodeClientConfig(flags_only), "{\n  \"behindProxy\": true\n}");
}

TEST(ConfigDecode, RoundTripAndGoRules) {
  EXPECT_EQ(ferrovel::decodeClientConfig(ferrovel::encodeClientConfig(full())), full());

  struct Case {
    std::string input;
    std::optional<ClientConfig> want;
  };
  ClientConfig named;
  named.ServerAddr = "s";
  named.Token = "t";
  named.ClientName = "n";
  const Case cases[] = {
      {"null", ClientConfig{}},
      {"  {}  ", ClientConfig{}},
      {R"({"SERVERADDR":"s","Token":"t","clientname":"n","version":"v1","Version":"v2","extra":[1]})", named},
      {R"({"serverAddr":"s","token":"t","clientName":"n","certDir":null})", named},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{\"token\":\"t\"} x", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"acmeUseStaging":"true"})", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ferrovel::decodeClientConfig(c.input), c.want) << c.input;
  }
  EXPECT_EQ(ferrovel::parseClientConfig(R"({"token":5})").error(),
            "json: cannot unmarshal number into Go struct field ClientConfig.token of type string");
}

}  // namespace
