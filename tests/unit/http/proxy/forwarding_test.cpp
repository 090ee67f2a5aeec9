// Forwarding headers, header templates and address splitting.

#include "ferrovel/http/proxy/forwarding.hpp"

#include <gtest/gtest.h>

namespace {

using ferrovel::http::Header;
using ferrovel::http::Request;
using namespace ferrovel::http::proxy;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, error;
  };
  // Brackets are removed from the host, and host or port may be empty as long as the colon is
  // there. An IPv6 address without brackets is refused, since its last colon could not be told
  // from the one before a port.
  const Case cases[] = {
      {"198.51.100.8:5000", "198.51.100.8", "5000", ""},
      {"[2001:db8::1]:5000", "2001:db8::1", "5000", ""},
      {"example.com:80", "example.com", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"2001:db8::1", "", "", "address 2001:db8::1: too many colons in address"},
      {"[2001:db8::1]", "", "", "address [2001:db8::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"", "", "", "address : missing port in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    // An empty error text marks a row that must succeed. Each branch asserts the outcome before it
    // reads the value or the error.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The reverse direction: brackets are added only to a host that contains a colon itself.
  EXPECT_EQ(joinHostPort("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(joinHostPort("127.0.0.1", "8080"), "127.0.0.1:8080");
  EXPECT_EQ(joinHostPort("localhost", "80"), "localhost:80");
}

// Builds a request that came in over TLS, which is why the forwarding tests expect "https" as the
// protocol.
Request visitorFrom(std::string remote) {
  Request r;
  r.method = "GET";
  r.target = "/";
  r.host = "demo.example.com";
  r.tls = true;
  r.remoteAddr = std::move(remote);
  return r;
}

TEST(ForwardingHeaders, Table) {
  struct Case {
    const char* name;
    std::string remote;
    bool behindProxy;
    std::vector<std::string> sentXff;
    std::string xff, forwarded, realIp;
  };
  const Case cases[] = {
      {"v4, claim dropped", "198.51.100.8:5000", false, {"192.0.2.4"}, "198.51.100.8", "for=198.51.100.8", "198.51.100.8"},
      {"v4, claim kept behind proxy", "198.51.100.8:5000", true, {"192.0.2.4", "10.0.0.1"}, "192.0.2.4, 198.51.100.8",
       "for=198.51.100.8", "198.51.100.8"},
      {"behind proxy, empty claim", "198.51.100.8:5000", true, {""}, "198.51.100.8", "for=198.51.100.8", "198.51.100.8"},
      {"behind proxy, no claim", "198.51.100.8:5000", true, {}, "198.51.100.8", "for=198.51.100.8", "198.51.100.8"},
      {"v6", "[2001:db8::1]:5000", false, {}, "2001:db8::1", "for=\"[2001:db8::1]\"", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Request v = visitorFrom(c.remote);
    Header out;
    if (!c.sentXff.empty()) out.setValues("X-Forwarded-For", c.sentXff);
    // These values stand for what a visitor sent along. The checks below demand exactly one value
    // for Forwarded and X-Real-IP, so adding to the old ones instead of replacing them would fail.
    out.set("Forwarded", "for=evil");
    out.set("X-Real-Ip", "6.6.6.6");
    out.set("X-Forwarded-Proto", "gopher");
    auto remote = setForwardingHeaders(v, out, c.behindProxy);
    ASSERT_TRUE(remote) << c.name;
    EXPECT_EQ(out.values("X-Forwarded-For"), std::vector<std::string>{c.xff}) << c.name;
    EXPECT_EQ(out.values("Forwarded"), std::vector<std::string>{c.forwarded}) << c.name;
    EXPECT_EQ(out.values("X-Real-IP"), std::vector<std::string>{c.realIp}) << c.name;
    EXPECT_EQ(out.get("X-Forwarded-Proto"), "https") << c.name;
    EXPECT_EQ(out.get("X-Forwarded-Host"), "demo.example.com") << c.name;
  }
}

TEST(ForwardingHeaders, UnsplittableRemoteAddressFails) {
  // Has no port, so the split fails, and its error text must reach the caller unchanged.
  Request v = visitorFrom("garbage");
  Header out;
  auto remote = setForwardingHeaders(v, out, false);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "address garbage: missing port in address");
}

TEST(ResolveHeaderTemplate, Table) {
  Request v = visitorFrom("198.51.100.8:5000");
  v.host = "a.example.com:8443";
  v.header.set("Upgrade", "websocket");
  // Upgrade now has two values; "{upgrade}" takes the first, so the table expects "websocket".
  v.header.add("Upgrade", "h2c");
  v.header.set("Connection", "Upgrade");
  v.header.set("X-Api-Key", "k-123");
  v.header.set("Authorization", "Bearer t");
  v.header.set("X-Forwarded-For", "192.0.2.4");
  // A value that looks like a placeholder itself, to show whether inserted header text is expanded
  // once more.
  v.header.set("X-Tricky", "{upgrade}");
  struct Case {
    std::string tmpl, want;
  };
  // A missing header becomes empty text, but whatever is not a complete, known placeholder stays
  // as written: an unknown name, an empty header name or a brace that is never closed.
  const Case cases[] = {
      {"{scheme}", "https"},
      {"{remote_host}", "198.51.100.8"},
      {"{host}", "a.example.com:8443"},
      {"{upgrade}/{connection}", "websocket/Upgrade"},
      {"key={http.request.header.x-api-key};", "key=k-123;"},
      {"[{http.request.header.X-Missing}]", "[]"},
      {"{http.request.header.Authorization}", "Bearer t"},
      {"{http.request.header.X-Forwarded-For}", "192.0.2.4"},
      {"{path} {unknown}", "{path} {unknown}"},
      {"{http.request.header.}", "{http.request.header.}"},
      {"{http.request.header.X-Api-Key", "{http.request.header.X-Api-Key"},
      {"{scheme}{scheme}", "httpshttps"},
      // Inserted by the last step: not expanded again.
      {"{http.request.header.X-Tricky}", "{upgrade}"},
      {"a{http.request.header.X-Api-Key}b{http.request.header.X-Api-Key}c", "ak-123bk-123c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Scheme and remote host are arguments rather than being read from the request, so the caller
    // passes the values it has already worked out.
    EXPECT_EQ(resolveHeaderTemplate(c.tmpl, v, "https", "198.51.100.8"), c.want) << c.tmpl;
  }
  // A host holding a placeholder is expanded by the later steps.
  v.host = "{upgrade}";
  EXPECT_EQ(resolveHeaderTemplate("{host}", v, "https", "x"), "websocket");
}

TEST(ApplyHeaderTemplates, OverridesWithCanonicalNamesAndKeepsEmptyValues) {
  Request v = visitorFrom("198.51.100.8:5000");
  Header out;
  out.set("X-Forwarded-Proto", "https");
  // Names are brought to canonical form first, so "x-forwarded-proto" replaces the value set above
  // instead of standing beside it. An empty template does not remove its header: the header is set
  // with an empty value.
  applyHeaderTemplates(std::map<std::string, std::string>{{"x-forwarded-proto", "http"}, {"x-empty", ""}}, v,
                       "https", "198.51.100.8", out);
  EXPECT_EQ(out.values("X-Forwarded-Proto"), std::vector<std::string>{"http"});
  ASSERT_TRUE(out.has("X-Empty"));
  EXPECT_EQ(out.get("X-Empty"), "");
  EXPECT_TRUE(out.entries().contains("X-Empty"));
  // A tunnel without templates passes no map at all, and the call must cope with that.
  applyHeaderTemplates(std::nullopt, v, "https", "x", out);
}

TEST(CanonicalHeaderKey, Table) {
  using ferrovel::http::canonicalHeaderKey;
  EXPECT_EQ(canonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderKey("X-REAL-IP"), "X-Real-Ip");
  EXPECT_EQ(canonicalHeaderKey("sec-websocket-key"), "Sec-Websocket-Key");
  // A colon or a blank is not allowed in an ordinary header name, so such a key is returned
  // untouched instead of being partly capitalised.
  EXPECT_EQ(canonicalHeaderKey(":protocol"), ":protocol");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
}

}  // namespace
