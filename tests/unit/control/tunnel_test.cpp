#include <gtest/gtest.h>

#include <string>

#include "ferrovel/control/tunnel.hpp"

namespace {

using ferrovel::decodeTunnel;
using ferrovel::decodeTunnelList;
using ferrovel::Tunnel;

const char* kFull = R"({
  "domain": "app.example.com",
  "server_address": "tun1.example.com",
  "server_port": 2222,
  "server_public_key": "ssh-ed25519 AAAA",
  "username": "u1",
  "tunnel_port": 40001,
  "tunnel_private_key": "-----BEGIN OPENSSH PRIVATE KEY-----\n...",
  "client_address": "127.0.0.1",
  "client_port": 8080,
  "serve_dir": "C:\\site",
  "allow_external_tcp": true,
  "tls_termination": "client",
  "ssl_ready": false,
  "owner": "alice",
  "client_name": "laptop",
  "auth_username": "bob",
  "auth_password": "$2a$10$hash",
  "auth_token": "tok",
  "header_up": {"X-A": "1", "X-B": "{{.Host}}"},
  "enabled": true,
  "expires_at": "2030-01-02T03:04:05.5+01:00",
  "websockets": true,
  "protected": true,
  "has_auth_token": false,
  "unknown_extra": {"nested": [1, 2]}
})";

TEST(TunnelDecode, EveryFieldAndKey) {
  auto r = decodeTunnel(kFull);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Tunnel& t = *r;
  EXPECT_EQ(t.Domain, "app.example.com");
  EXPECT_EQ(t.ServerAddress, "tun1.example.com");
  EXPECT_EQ(t.ServerPort, 2222);
  EXPECT_EQ(t.ServerPublicKey, "ssh-ed25519 AAAA");
  EXPECT_EQ(t.Username, "u1");
  EXPECT_EQ(t.TunnelPort, 40001);
  EXPECT_EQ(t.TunnelPrivateKey, "-----BEGIN OPENSSH PRIVATE KEY-----\n...");
  EXPECT_EQ(t.ClientAddress, "127.0.0.1");
  EXPECT_EQ(t.ClientPort, 8080);
  EXPECT_EQ(t.ServeDir, "C:\\site");
  EXPECT_TRUE(t.AllowExternalTcp);
  EXPECT_EQ(t.TlsTermination, "client");
  EXPECT_EQ(t.SslReady, std::optional<bool>(false));
  EXPECT_EQ(t.Owner, "alice");
  EXPECT_EQ(t.ClientName, "laptop");
  EXPECT_EQ(t.AuthUsername, "bob");
  EXPECT_EQ(t.AuthPassword, "$2a$10$hash");
  EXPECT_EQ(t.AuthToken, "tok");
  ASSERT_TRUE(t.HeaderUp.has_value());
  EXPECT_EQ(*t.HeaderUp, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "{{.Host}}"}}));
  EXPECT_TRUE(t.Enabled);
  ASSERT_TRUE(t.ExpiresAt.has_value());
  EXPECT_EQ(support::format_rfc3339(*t.ExpiresAt), "2030-01-02T03:04:05.5+01:00");
  EXPECT_TRUE(t.Websockets);
  EXPECT_EQ(t.Protected, std::optional<bool>(true));
  EXPECT_EQ(t.HasAuthToken, std::optional<bool>(false));
}

TEST(TunnelDecode, MissingNullAndCaseVariants) {
  auto empty = decodeTunnel("{}").value();
  EXPECT_EQ(empty, Tunnel{});
  EXPECT_FALSE(empty.SslReady.has_value());
  EXPECT_FALSE(empty.HeaderUp.has_value());
  EXPECT_FALSE(empty.ExpiresAt.has_value());
  EXPECT_EQ(decodeTunnel("null").value(), Tunnel{});

  auto nulls = decodeTunnel(
                   R"({"domain":null,"server_port":null,"ssl_ready":null,"header_up":null,"expires_at":null})")
                   .value();
  EXPECT_EQ(nulls, Tunnel{});

  auto cased = decodeTunnel(R"({"DOMAIN":"d","Server_Port":22,"TLS_TERMINATION":"server"})").value();
  EXPECT_EQ(cased.Domain, "d");
  EXPECT_EQ(cased.ServerPort, 22);
  EXPECT_EQ(cased.TlsTermination, "server");
}

TEST(TunnelDecode, BadRecordsAndLists) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"server_port":"22"})", "json: cannot unmarshal string into Go struct field Tunnel.server_port of type int"},
      {R"({"client_port":80.5})",
       "json: cannot unmarshal number 80.5 into Go struct field Tunnel.client_port of type int"},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into Go struct field Tunnel.enabled of type bool"},
      {R"({"header_up":{"X":1}})", "json: cannot unmarshal number into Go struct field Tunnel.header_up of type string"},
      {R"({"header_up":"x"})",
       "json: cannot unmarshal string into Go struct field Tunnel.header_up of type map[string]string"},
      {R"({"expires_at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"expires_at":"tomorrow"})",
       R"(parsing time "tomorrow" as "2006-01-02T15:04:05Z07:00": cannot parse "tomorrow" as "2006")"},
      {R"([])", "json: cannot unmarshal array into Go value of type ferrovel.Tunnel"},
      {R"({"domain":)", "unexpected end of JSON input"},
  };
  for (const auto& [in, want] : cases) {
    auto r = decodeTunnel(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error(), want) << in;
  }

  auto list = decodeTunnelList(R"({"a.example.com":{"domain":"a.example.com","client_port":80,"x":1},
                                   "b.example.com":{"domain":"b.example.com"},
                                   "c.example.com":null})");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at("a.example.com").ClientPort, 80);
  EXPECT_EQ(list->at("c.example.com"), Tunnel{});
  EXPECT_TRUE(decodeTunnelList("null").value().empty());
  EXPECT_TRUE(decodeTunnelList("{}").value().empty());

  auto bad = decodeTunnelList(R"({"a":{"domain":"a"},"b":{"server_port":"22"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "json: cannot unmarshal string into Go struct field Tunnel.server_port of type int");
  EXPECT_EQ(decodeTunnelList("[]").error(),
            "json: cannot unmarshal array into Go value of type map[string]ferrovel.Tunnel");
  EXPECT_EQ(decodeTunnelList(R"({"a":"x"})").error(),
            "json: cannot unmarshal string into Go value of type ferrovel.Tunnel");

  // A repeated key replaces the earlier record as a whole.
  auto dup = decodeTunnelList(R"({"a":{"domain":"a","client_port":1},"a":{"domain":"a2"}})").value();
  EXPECT_EQ(dup.at("a").Domain, "a2");
  EXPECT_EQ(dup.at("a").ClientPort, 0);
}

TEST(TunnelEquality, EveryFieldCounts) {
  const Tunnel base = decodeTunnel(kFull).value();
  EXPECT_EQ(base, decodeTunnel(kFull).value());

  const std::pair<std::string, std::string> changes[] = {
      {"domain", R"("x")"},        {"server_address", R"("x")"}, {"server_port", "1"},
      {"server_public_key", R"("x")"}, {"username", R"("x")"},   {"tunnel_port", "1"},
      {"tunnel_private_key", R"("x")"}, {"client_address", R"("x")"}, {"client_port", "1"},
      {"serve_dir", R"("x")"},     {"allow_external_tcp", "false"}, {"tls_termination", R"("server")"},
      {"ssl_ready", "true"},        {"owner", R"("x")"},          {"client_name", R"("x")"},
      {"auth_username", R"("x")"},  {"auth_password", R"("x")"},  {"auth_token", R"("x")"},
      {"header_up", R"({"X-C":"1"})"}, {"enabled", "false"},     {"expires_at", R"("2030-01-02T03:04:06+01:00")"},
      {"websockets", "false"},      {"protected", "false"},       {"has_auth_token", "true"},
      {"ssl_ready", "null"},        {"header_up", "null"},        {"expires_at", "null"},
  };
  for (const auto& [key, value] : changes) {
    std::string doc = kFull;
    doc.insert(doc.rfind('}'), ",\"" + key + "\":" + value);
    auto changed = decodeTunnel(doc);
    ASSERT_TRUE(changed.has_value()) << key << ": " << changed.error();
    EXPECT_NE(*changed, base) << key << " = " << value;
  }

  // An absent header map differs from an empty one.
  EXPECT_NE(decodeTunnel(R"({"header_up":{}})").value(), decodeTunnel("{}").value());
  // Expiry compares as an instant, whatever zone it was written in.
  EXPECT_EQ(decodeTunnel(R"({"expires_at":"2030-01-02T02:04:05Z"})").value(),
            decodeTunnel(R"({"expires_at":"2030-01-02T03:04:05+01:00"})").value());
}

TEST(TunnelHasAuth, OnlyCredentialFieldsDecide) {
  const std::pair<std::string, bool> cases[] = {
      {"{}", false},
      {R"({"protected":true,"has_auth_token":true})", false},
      {R"({"auth_token":"t"})", true},
      {R"({"auth_username":"u"})", true},
      {R"({"auth_password":"p"})", true},
      {R"({"auth_username":"u","auth_password":"p","auth_token":"t"})", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeTunnel(in).value().HasAuth(), want) << in;
}

}  // namespace
