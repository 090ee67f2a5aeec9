/*
 * Exercises the code that classifies a tunnel target, probes it once as an HTTP server and words
 * the verdict. The first tests are pure tables over the parsers, the host and port joiner, the
 * response-head reader and the message builders. The ProbeUpstream tests then run the whole path
 * against small loopback servers: host and port strings go in, a request goes out, and the answer
 * comes back as an upstreamResult, a state plus a status code. That pair is also what the wording
 * functions take, so code 0 with a reachable state has to be handled on both sides.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/upstream.hpp"
#include "support/hostport.hpp"
#include "unit/support/loopback_tcp.hpp"

using app::AddTarget;
using app::TargetKind;
using app::upstreamResult;
using app::upstreamState;

// A target is a port when the whole string reads as a signed integer, host:port when the part
// after the host does, and a directory otherwise. Range plays no part at this stage: "-1" and
// "99999" stay ports, while "99999999999999999999" no longer fits a 64-bit integer and falls
// through to directory.
TEST(ParseAddTarget, ClassifiesEveryKindOfTarget) {
  struct Case {
    std::string argument;
    AddTarget want;
  };
  // For directory targets both strings stay empty, because the caller still holds the original
  // argument. Brackets are stripped from an IPv6 host, so "[::1]:8080" yields "::1" and "8080",
  // but the sign in "+80" is kept as typed.
  const std::vector<Case> cases = {
      {"3000", {TargetKind::targetPort, "", "3000"}},
      {"-1", {TargetKind::targetPort, "", "-1"}},
      {"+80", {TargetKind::targetPort, "", "+80"}},
      {"0", {TargetKind::targetPort, "", "0"}},
      {"99999", {TargetKind::targetPort, "", "99999"}},
      {"127.0.0.1:8080", {TargetKind::targetHostPort, "127.0.0.1", "8080"}},
      {"[::1]:8080", {TargetKind::targetHostPort, "::1", "8080"}},
      {"localhost:+80", {TargetKind::targetHostPort, "localhost", "+80"}},
      {":8080", {TargetKind::targetHostPort, "", "8080"}},
      {"db.internal:5432", {TargetKind::targetHostPort, "db.internal", "5432"}},
      // not a port: paths, service names, too many colons, overflow
      {"/srv/www", {TargetKind::targetDirectory, "", ""}},
      {"./site", {TargetKind::targetDirectory, "", ""}},
      {"../site", {TargetKind::targetDirectory, "", ""}},
      {"~/site", {TargetKind::targetDirectory, "", ""}},
      {"~80", {TargetKind::targetDirectory, "", ""}},
      {"/8080", {TargetKind::targetDirectory, "", ""}},
      {"site", {TargetKind::targetDirectory, "", ""}},
      {"C:\\Users\\me\\site", {TargetKind::targetDirectory, "", ""}},
      {"C:80x", {TargetKind::targetDirectory, "", ""}},
      {"localhost:http", {TargetKind::targetDirectory, "", ""}},
      {"::1:8080", {TargetKind::targetDirectory, "", ""}},
      {"[::1]8080", {TargetKind::targetDirectory, "", ""}},
      {"[::1]:", {TargetKind::targetDirectory, "", ""}},
      {"host:", {TargetKind::targetDirectory, "", ""}},
      {"99999999999999999999", {TargetKind::targetDirectory, "", ""}},
      {"1_000", {TargetKind::targetDirectory, "", ""}},
      {"+", {TargetKind::targetDirectory, "", ""}},
      {"", {TargetKind::targetDirectory, "", ""}},
      {"a]:80", {TargetKind::targetDirectory, "", ""}},
  };
  // The argument is streamed into the failure text, since every row fails on the same source line
  // and could not be told apart otherwise.
  for (const auto& c : cases) {
    EXPECT_EQ(app::parseAddTarget(c.argument), c.want) << c.argument;
  }
}

// Pins the limits of a long long and the strictness of the parse. One step beyond either end gives
// nullopt instead of wrapping or clamping. Leading zeros stay decimal, so "007" is 7, and unlike
// C's atoi a blank on either side rejects the whole string.
TEST(ParseDecimalInt, AcceptsWhatAtoiAccepts) {
  EXPECT_EQ(app::parseDecimalInt("9223372036854775807"), 9223372036854775807LL);
  // The minimum comes from numeric_limits because C++ has no negative literals:
  // 9223372036854775808 would be read first, without its sign, and does not fit a long long.
  EXPECT_EQ(app::parseDecimalInt("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_EQ(app::parseDecimalInt("9223372036854775808"), std::nullopt);
  EXPECT_EQ(app::parseDecimalInt("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(app::parseDecimalInt("007"), 7);
  EXPECT_EQ(app::parseDecimalInt(" 7"), std::nullopt);
  EXPECT_EQ(app::parseDecimalInt("7 "), std::nullopt);
  EXPECT_EQ(app::parseDecimalInt("--7"), std::nullopt);
}

// A colon inside the host is what triggers the brackets. Without them "::1" and "8080" would join
// to "::1:8080", where the port can no longer be told from the address. An empty host still gives
// a leading colon.
TEST(HostPort, JoinBracketsHostsWithColons) {
  EXPECT_EQ(support::join_host_port("localhost", "80"), "localhost:80");
  EXPECT_EQ(support::join_host_port("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(support::join_host_port("", "80"), ":80");
}

// The reader is lenient about layout and strict about structure. A missing reason phrase, a second
// blank before the code and bare LF line ends pass. A code that is not exactly three digits, a
// version without its dot, a header line without a colon or with a blank in its name all give
// nullopt, which stands for "not HTTP".
TEST(ParseResponseHead, AcceptsHttpOneHeadsAndRejectsOthers) {
  struct Case {
    std::string head;
    std::optional<int> code;
    bool final_response;
  };
  // Two pairs of rows mark fine borders. 100 and 103 are interim answers, yet 101 counts as final
  // although it is also in the 1xx range. A line starting with a blank continues the header before
  // it, so it is accepted after X-Folded but rejected directly after the status line, where there
  // is nothing to continue.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 200, true},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, true},
      {"HTTP/1.1 302\r\nLocation: /login\r\n\r\n", 302, true},
      {"HTTP/1.1  503 busy\n\n", 503, true},
      {"HTTP/2.0 200 OK\r\n\r\n", 200, true},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 101, true},
      {"HTTP/1.1 100 Continue\r\n\r\n", 100, false},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 103, false},
      {"HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\n\r\n", 200, true},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", std::nullopt, true},
      {"hello\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 20 OK\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 abc OK\r\n\r\n", std::nullopt, true},
      {"HTTP/11 200 OK\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nBad Key: v\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\n continued\r\n\r\n", std::nullopt, true},
      {"\r\n\r\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    bool final_response = true;
    EXPECT_EQ(app::parseResponseHead(c.head, final_response), c.code) << c.head;
    // The out parameter is compared just for heads that parsed; for a rejected head its value is
    // left unspecified by this test.
    if (c.code) {
      EXPECT_EQ(final_response, c.final_response) << c.head;
    }
  }
}

// These strings can be valid targets and still not form a URL. "+80" passes parseAddTarget as a
// port but is refused here, as are a zone suffix such as "%eth0" and a blank in the host. An empty
// host is allowed.
TEST(ProbeURL, OnlyHostsAndPortsThatFormAUrlAreBuildable) {
  EXPECT_TRUE(app::probeURLBuildable("localhost", "80"));
  EXPECT_TRUE(app::probeURLBuildable("::1", "8080"));
  EXPECT_TRUE(app::probeURLBuildable("", "8080"));
  EXPECT_FALSE(app::probeURLBuildable("localhost", "+80"));
  EXPECT_FALSE(app::probeURLBuildable("fe80::1%eth0", "80"));
  EXPECT_FALSE(app::probeURLBuildable("my host", "80"));
}

// Checks the boundaries at which the severity changes: 399 is still silent, 400 to 499 is a NOTICE
// and 500 upwards a WARNING. Code 0 with a reachable state is silent too and is labelled "HTTP 0".
TEST(UpstreamWords, SeverityLabelHintAndWireWord) {
  struct Case {
    upstreamResult result;
    std::string severity, label, hint;
  };
  // The three bytes are the UTF-8 form of the em dash. Being a std::string, it also lets the
  // literals on both sides be joined with +, which two plain literals do not allow.
  const std::string dash = "\xE2\x80\x94";
  const std::vector<Case> cases = {
      {{upstreamState::upstreamNoServer, 0}, "NOTICE", "no server",
       "nothing is listening " + dash + " is your local server running on that port?"},
      {{upstreamState::upstreamNotHTTP, 0}, "WARNING", "not HTTP",
       "listening but not speaking HTTP " + dash + " wrong port, or an HTTPS-only / non-web service?"},
      {{upstreamState::upstreamReachable, 0}, "", "HTTP 0", ""},
      {{upstreamState::upstreamReachable, 200}, "", "HTTP 200", ""},
      {{upstreamState::upstreamReachable, 302}, "", "HTTP 302", ""},
      {{upstreamState::upstreamReachable, 399}, "", "HTTP 399", ""},
      {{upstreamState::upstreamReachable, 400}, "NOTICE", "HTTP 400",
       "HTTP 400 " + dash + " app is up, but \"/\" returned an error (often fine if it serves other paths)."},
      {{upstreamState::upstreamReachable, 499}, "NOTICE", "HTTP 499",
       "HTTP 499 " + dash + " app is up, but \"/\" returned an error (often fine if it serves other paths)."},
      {{upstreamState::upstreamReachable, 500}, "WARNING", "HTTP 500",
       "HTTP 500 " + dash + " your local app is returning a server error."},
      {{upstreamState::upstreamReachable, 503}, "WARNING", "HTTP 503",
       "HTTP 503 " + dash + " your local app is returning a server error."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::upstreamSeverity(c.result), c.severity) << c.label;
    EXPECT_EQ(app::upstreamLabel(c.result), c.label);
    EXPECT_EQ(app::upstreamHint(c.result), c.hint) << c.label;
  }
  // The wire words are separate from the labels shown to people: "no_server" against "no server".
  // Rewording a label must leave these strings alone.
  EXPECT_EQ(app::upstreamWireState(upstreamState::upstreamReachable), "reachable");
  EXPECT_EQ(app::upstreamWireState(upstreamState::upstreamNoServer), "no_server");
  EXPECT_EQ(app::upstreamWireState(upstreamState::upstreamNotHTTP), "not_http");
}

// Compares whole blocks byte for byte, blank lines and indentation included. The OK verdict is a
// single line, while a notice or warning starts with an empty line and ends with one so that it
// stands out in the terminal. The address goes through the same bracketing as join_host_port.
TEST(UpstreamReport, VerdictBlocks) {
  const std::string dash = "\xE2\x80\x94";
  EXPECT_EQ(app::upstreamReport("localhost", "3000", {upstreamState::upstreamReachable, 200}),
            "  OK: localhost:3000 is responding (HTTP 200).\n");
  EXPECT_EQ(app::upstreamReport("::1", "8080", {upstreamState::upstreamReachable, 0}),
            "  OK: [::1]:8080 is responding (HTTP 0).\n");
  EXPECT_EQ(app::upstreamReport("::1", "8080", {upstreamState::upstreamNoServer, 0}),
            "\n  ***** NOTICE *****\n"
            "  Nothing is listening on [::1]:8080 yet.\n"
            "  That's fine if your local server isn't started " + dash + " the tunnel is live\n"
            "  and will connect automatically once it is.\n\n");
  EXPECT_EQ(app::upstreamReport("localhost", "22", {upstreamState::upstreamNotHTTP, 0}),
            "\n  ***** WARNING *****\n"
            "  Something is listening on localhost:22, but it didn't answer as HTTP.\n"
            "  Wrong port or protocol? (e.g. an HTTPS-only or non-web service.)\n\n");
  EXPECT_EQ(app::upstreamReport("localhost", "80", {upstreamState::upstreamReachable, 404}),
            "\n  ***** NOTICE *****\n"
            "  localhost:80 returned HTTP 404 " + dash + " the app is up, but \"/\" returned an error\n"
            "  (often fine if it serves other paths).\n\n");
  EXPECT_EQ(app::upstreamReport("localhost", "80", {upstreamState::upstreamReachable, 503}),
            "\n  ***** WARNING *****\n"
            "  localhost:80 returned HTTP 503 " + dash + " your local app is returning a server error.\n\n");
}

namespace {

using testsupport::LoopbackTcp;

// Passed to each probe below. The silent server makes the probe wait until it gives up, so these
// values set how long that test takes.
const app::ProbeTimes shortTimes{std::chrono::milliseconds(500), std::chrono::milliseconds(300)};

}  // namespace

// Four ways of not reaching anything share one result: a refused connection, a port above 65535, a
// negative port and a name that does not resolve. The .invalid domain is reserved for names that
// must never exist, so that lookup cannot succeed by accident.
TEST(ProbeUpstream, ClosedPortIsNoServer) {
  EXPECT_EQ(app::probeUpstream("127.0.0.1", LoopbackTcp::closedPort(), shortTimes),
            (upstreamResult{upstreamState::upstreamNoServer, 0}));
  EXPECT_EQ(app::probeUpstream("127.0.0.1", "70000", shortTimes),
            (upstreamResult{upstreamState::upstreamNoServer, 0}));
  EXPECT_EQ(app::probeUpstream("127.0.0.1", "-1", shortTimes),
            (upstreamResult{upstreamState::upstreamNoServer, 0}));
  EXPECT_EQ(app::probeUpstream("no-such-host.invalid", "80", shortTimes),
            (upstreamResult{upstreamState::upstreamNoServer, 0}));
}

// Every reply carries a Location header, even the 200. A probe that followed it would go to port 1
// and lose the code, so getting 302 back shows that the first answer is the one reported.
TEST(ProbeUpstream, HttpAnswersAreReachableWithTheirCodeAndRedirectsAreNotFollowed) {
  for (int code : {200, 302, 404, 503}) {
    LoopbackTcp server("HTTP/1.1 " + std::to_string(code) + " X\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
                          true, false);
    EXPECT_EQ(app::probeUpstream("127.0.0.1", server.port(), shortTimes),
              (upstreamResult{upstreamState::upstreamReachable, code}));
  }
  // A fresh server keeps the request list down to the single probe examined here. The Host header
  // must carry the name as the user gave it, "localhost", together with the port.
  LoopbackTcp server("HTTP/1.1 200 OK\r\n\r\n", true, false);
  app::probeUpstream("localhost", server.port(), shortTimes);
  // ASSERT rather than EXPECT, because the next line indexes the list and would read past its end
  // if no request had arrived.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET / HTTP/1.1\r\nHost: localhost:" + server.port() + "\r\n"))
      << server.requests()[0];
}

// Both heads are in one reply string, so the bytes after the first blank line may already be in
// the probe's buffer. They must be parsed as the next head and not thrown away with the 100.
TEST(ProbeUpstream, InformationalAnswersAreSkipped) {
  LoopbackTcp server("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true, false);
  EXPECT_EQ(app::probeUpstream("127.0.0.1", server.port(), shortTimes),
            (upstreamResult{upstreamState::upstreamReachable, 204}));
}

// In all three cases the connection succeeds, which separates them from "no server". A banner that
// is not HTTP, no bytes at all and a close without an answer end in the same state, with code 0.
TEST(ProbeUpstream, GarbageSilenceAndHangupAreNotHttp) {
  LoopbackTcp garbage("SSH-2.0-OpenSSH_9.2\r\n", false, true);
  EXPECT_EQ(app::probeUpstream("127.0.0.1", garbage.port(), shortTimes),
            (upstreamResult{upstreamState::upstreamNotHTTP, 0}));
  LoopbackTcp silent("", false, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app::probeUpstream("127.0.0.1", silent.port(), shortTimes),
            (upstreamResult{upstreamState::upstreamNotHTTP, 0}));
  // Five seconds is a loose ceiling far above the probe times, so a slow machine does not fail the
  // test while a probe that waits forever does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  LoopbackTcp hangup("", true, false);
  EXPECT_EQ(app::probeUpstream("127.0.0.1", hangup.port(), shortTimes),
            (upstreamResult{upstreamState::upstreamNotHTTP, 0}));
}

// The server would answer 500 if it were asked. Getting code 0 instead shows that the verdict
// comes from the unbuildable URL and not from an exchange.
TEST(ProbeUpstream, UnbuildableRequestCountsAsReachableWithoutCode) {
  LoopbackTcp server("HTTP/1.1 500 X\r\n\r\n", true, false);
  EXPECT_EQ(app::probeUpstream("127.0.0.1", "+" + server.port(), shortTimes),
            (upstreamResult{upstreamState::upstreamReachable, 0}));
}

TEST(ProbeUpstream, Ipv6LoopbackIsBracketed) {
  // Held by pointer because the constructor may throw inside the try block, while the server has
  // to live on after it.
  std::unique_ptr<LoopbackTcp> server;
  try {
    server = std::make_unique<LoopbackTcp>("HTTP/1.1 204 X\r\n\r\n", true, false, "::1");
  } catch (const std::exception&) {
    // A machine without IPv6 loopback says nothing about the probe, so the test is skipped there
    // instead of failing.
    GTEST_SKIP() << "no IPv6 loopback";
  }
  EXPECT_EQ(app::probeUpstream("::1", server->port(), shortTimes),
            (upstreamResult{upstreamState::upstreamReachable, 204}));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(server->requests()[0].starts_with("GET / HTTP/1.1\r\nHost: [::1]:" + server->port() + "\r\n"));
}
