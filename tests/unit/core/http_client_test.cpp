/*
 * Drives HttpClient end to end against a scripted server on the loopback interface. A test that
 * needs a peer gives Server a handler, which receives the parsed request and a connection to write
 * on; the client, built from a profile or from altered settings, then calls send. The result holds
 * either a reply or an error, so tests assert which one came back before reading it. The server's
 * own record of requests and connections shows what really crossed the wire. The two cancel tests
 * add a Context and share an atomic flag with the handler, which lets it leave its wait loop once
 * the client is done.
 */
#include "ferrovel/core/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "unit/support/loopback_http.hpp"

using namespace std::chrono_literals;
using ferrovel::HttpClient;
using ferrovel::HttpError;
using ferrovel::HttpProfile;
using ferrovel::HttpRequest;
using testhttp::Server;

TEST(HttpClient, ProfilesCarryTheirLimits) {
  auto d = ferrovel::settingsFor(HttpProfile::daemon);
  EXPECT_EQ(d.timeout, 30s);
  EXPECT_FALSE(d.follow_redirects);
  auto e = ferrovel::settingsFor(HttpProfile::event_stream);
  // Zero does not mean that the transfer expires at once: the cancel test further down waits 200
  // ms under this profile and still has to end as cancelled, not as a transport error.
  EXPECT_EQ(e.timeout.count(), 0);
  EXPECT_TRUE(e.follow_redirects);
  EXPECT_EQ(e.max_redirects, 10);
  auto c = ferrovel::settingsFor(HttpProfile::command_line);
  EXPECT_EQ(c.timeout, 30s);
  EXPECT_TRUE(c.follow_redirects);
  auto v = ferrovel::settingsFor(HttpProfile::version_check);
  EXPECT_EQ(v.timeout, 5s);
  EXPECT_TRUE(v.follow_redirects);
}

TEST(HttpClient, SendsMethodHeadersBodyAndReturnsReply) {
  Server srv([](const testhttp::Request& r, testhttp::Conn& c) {
    // Echoing the request body makes the reply prove that the form text arrived unchanged:
    // "a=1&b=2" comes back as "got a=1&b=2".
    c.write(Server::reply(201, "got " + r.body, "ETag: \"abc\"\r\nX-Two: 2\r\n"));
  });
  HttpClient client(HttpProfile::command_line);
  HttpRequest req{"POST", srv.url("/api/tunnels"), {{"Authorization", "bearer t"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=2"};
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "got a=1&b=2");
  // Lookup ignores case, since the server sent "ETag", and the value keeps its quotes. A missing
  // header reads as an empty string, so header() alone cannot tell it from an empty one.
  EXPECT_EQ(res->header("etag"), "\"abc\"");
  EXPECT_EQ(res->header("X-Missing"), "");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_NE(reqs[0].head.find("Authorization: bearer t\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Accept:"), std::string::npos) << "no Accept header unless asked";
  // An Expect header would ask for an interim 100 reply before the body is sent, and the handler
  // writes only the final reply.
  EXPECT_EQ(reqs[0].head.find("Expect:"), std::string::npos);
}

TEST(HttpClient, PostWithoutBodySendsNoContentType) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) { c.write(Server::reply(200, "")); });
  HttpClient client(HttpProfile::daemon);
  // An empty body must still go out with an explicit zero length, but with no type, as there is
  // nothing to describe. The head doubles as the failure message, so a failed check shows the
  // whole request.
  auto res = client.send({"POST", srv.url("/api/clients/?client-name=a"), {}, ""});
  ASSERT_TRUE(res) << res.error().message;
  auto head = srv.requests().at(0).head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 0"), std::string::npos) << head;
}

// Both clients ask for the same URL, so only the profile can make the difference. For the daemon
// profile a 302 is an ordinary successful result with its own body, not an error.
TEST(HttpClient, RedirectsReturnedOrFollowedByProfile) {
  Server srv([](const testhttp::Request& r, testhttp::Conn& c) {
    if (r.target == "/from") c.write(Server::reply(302, "moved", "Location: /to\r\n"));
    else c.write(Server::reply(200, "arrived"));
  });
  HttpClient daemon(HttpProfile::daemon);
  auto a = daemon.send({"GET", srv.url("/from"), {}, ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 302);
  EXPECT_EQ(a->body, "moved");

  HttpClient cli(HttpProfile::command_line);
  auto b = cli.send({"GET", srv.url("/from"), {}, ""});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "arrived");
}

TEST(HttpClient, RedirectLoopStopsAfterTheLimit) {
  // Every reply is another redirect, so only the client's limit can end the exchange. The bound of
  // 11 below is the first request plus ten followed redirects.
  Server srv([](const testhttp::Request&, testhttp::Conn& c) { c.write(Server::reply(302, "", "Location: /again\r\n")); });
  HttpClient cli(HttpProfile::command_line);
  auto r = cli.send({"GET", srv.url("/x"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
  EXPECT_LE(srv.requests().size(), 11u);
}

TEST(HttpClient, ReusesConnectionsAcrossRequests) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) { c.write(Server::reply(200, "ok")); });
  HttpClient client(HttpProfile::daemon);
  for (int i = 0; i < 3; ++i) {
    auto r = client.send({"GET", srv.url("/api/tunnels"), {}, ""});
    ASSERT_TRUE(r) << r.error().message;
  }
  // Counted on both sides: the server accepted one connection and the client opened one. Without
  // reuse, the three requests would give 3.
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(HttpClient, ConcurrentRequestsAreSafe) {
  Server srv([](const testhttp::Request& r, testhttp::Conn& c) { c.write(Server::reply(200, r.target)); });
  HttpClient client(HttpProfile::daemon);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads send five requests each through one client. Each path is unique, for example
  // "/p2_3" for thread 2 and pass 3, and the server echoes it, so a reply handed to the wrong
  // thread is not counted. The index is captured by value because the loop changes it while the
  // threads run.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string path = "/p" + std::to_string(i) + "_" + std::to_string(j);
        auto r = client.send({"GET", srv.url(path), {}, ""});
        if (r && r->body == path) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  // Allows two connections per thread, where 20 would mean that none was reused.
  EXPECT_LE(srv.connections(), 8);
}

TEST(HttpClient, OverallTimeoutIsATransportError) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) {
    std::this_thread::sleep_for(600ms);
    c.write(Server::reply(200, "late"));
  });
  ferrovel::HttpSettings s = ferrovel::settingsFor(HttpProfile::daemon);
  // Well below the 600 ms the handler sleeps, so the limit must run out before any byte of the
  // reply exists.
  s.timeout = 100ms;
  HttpClient client(s);
  auto r = client.send({"GET", srv.url("/slow"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
  // The message starts with the method in the form goMethodName gives, then the quoted URL, and
  // the cause comes after the colon.
  EXPECT_NE(r.error().message.find("Get \"" + srv.url("/slow") + "\": "), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("Client.Timeout exceeded"), std::string::npos) << r.error().message;
}

TEST(HttpClient, ConnectionRefusedIsATransportError) {
  // The server lives only in the inner scope and leaves its port number behind. The test relies on
  // the port being closed again by the time the client connects.
  int port;
  {
    Server srv([](const testhttp::Request&, testhttp::Conn&) {});
    port = srv.port();
  }
  HttpClient client(HttpProfile::daemon);
  auto r = client.send({"POST", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::transport);
  EXPECT_TRUE(r.error().message.starts_with("Post \"http://127.0.0.1:")) << r.error().message;
}

TEST(HttpClient, MalformedUrlIsABuildError) {
  HttpClient client(HttpProfile::daemon);
  // The bracket of the IPv6 address is never closed, so no host can be read from the URL. The kind
  // "invalid" keeps a request that cannot be built apart from a failed transfer.
  auto r = client.send({"GET", "http://[::1/x", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::invalid);
}

TEST(HttpClient, StreamsBodyIncrementallyAndCancelsQuickly) {
  std::atomic<bool> release{false};
  Server srv([&](const testhttp::Request&, testhttp::Conn& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size 6 covers the five letters and the newline. No zero-sized chunk follows, so
    // the body stays open from the client's point of view.
    c.write("6\r\nfirst\n\r\n");
    // Waits up to 300 times 10 ms, about 3 s. A client that noticed the cancel only when the
    // server closed would miss the 1500 ms limit below.
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    c.close();
  });
  HttpClient client(HttpProfile::event_stream);
  auto ctx = ferrovel::Context::background();
  std::string got;
  int head_status = 0;
  ferrovel::HttpCallbacks cb;
  cb.on_head = [&](const ferrovel::HttpResponse& h) {
    head_status = h.status;
    return true;
  };
  // Pieces may be cut anywhere, so they are collected before the search for a newline. The
  // callback returns true even after cancelling: false would end the transfer as "stopped", and
  // here the context has to end it.
  cb.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    if (got.find('\n') != std::string::npos) ctx.cancel();  // cancel once the first line arrived
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  auto r = client.send({"GET", srv.url("/api/events"), {}, ""}, &ctx, cb);
  auto took = std::chrono::steady_clock::now() - start;
  // Set after the time is taken, so that it cannot shorten the measurement, and before the
  // assertions, because a failing ASSERT leaves the test at once and the handler would wait out
  // its loop.
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::cancelled);
  // The status line had already arrived, so the caller can tell a stream that broke off from a
  // request that got no answer. The next test expects the opposite.
  EXPECT_TRUE(r.error().after_head);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(got, "first\n");
  EXPECT_LT(took, 1500ms);
}

TEST(HttpClient, CancelFromAnotherThreadEndsAWaitingTransferAtOnce) {
  std::atomic<bool> release{false};
  Server srv([&](const testhttp::Request&, testhttp::Conn& c) {
    // Holds the connection for up to 5 s without sending a byte. With the poll interval at 10 s, a
    // finish under 1 s can come only from the cancel itself.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    c.close();
  });
  ferrovel::HttpSettings s = ferrovel::settingsFor(HttpProfile::event_stream);
  s.cancel_poll = std::chrono::milliseconds(10000);  // only the wake-up can end it quickly
  HttpClient client(s);
  auto ctx = ferrovel::Context::background();
  std::thread canceller([&] {
    // Gives send time to reach its wait for the reply head before the cancel comes.
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.send({"GET", srv.url("/api/events"), {}, ""}, &ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Must come before the first ASSERT: an early return would destroy a thread that is still
  // joinable, which ends the whole process.
  canceller.join();
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::cancelled);
  EXPECT_FALSE(r.error().after_head);
  EXPECT_LT(took, 1000ms);
}

TEST(HttpClient, DecliningTheHeadSkipsTheBody) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) { c.write(Server::reply(200, std::string(100000, 'x'), "ETag: e1\r\n")); });
  HttpClient client(HttpProfile::daemon);
  ferrovel::HttpCallbacks cb;
  // Returning false here is a normal outcome, as for a caller that already holds the version with
  // this ETag: send succeeds with status and headers, and the body stays empty.
  cb.on_head = [](const ferrovel::HttpResponse& h) { return h.header("ETag") != "e1"; };
  auto r = client.send({"GET", srv.url("/api/tunnels"), {}, ""}, nullptr, cb);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("ETag"), "e1");
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, StoppingTheBodyIsReported) {
  Server srv([](const testhttp::Request&, testhttp::Conn& c) { c.write(Server::reply(200, "abcdef")); });
  HttpClient client(HttpProfile::event_stream);
  ferrovel::HttpCallbacks cb;
  // Refusing a piece of the body is an error of its own kind, unlike declining the head. on_head
  // is left unset, so a caller may supply just one of the callbacks.
  cb.on_body = [](std::string_view) { return false; };
  auto r = client.send({"GET", srv.url("/x"), {}, ""}, nullptr, cb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::stopped);
  EXPECT_TRUE(r.error().after_head);
}

// These forms open the client's error messages, as in the timeout test: the first letter stays
// upper case and the rest becomes lower case.
TEST(HttpClient, GoMethodNames) {
  EXPECT_EQ(ferrovel::goMethodName("GET"), "Get");
  EXPECT_EQ(ferrovel::goMethodName("POST"), "Post");
  EXPECT_EQ(ferrovel::goMethodName("DELETE"), "Delete");
}
