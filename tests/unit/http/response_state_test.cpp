// The head rules every HTTP server of the process shares: Date, a sniffed
// type, the declared or computed length.

#include "ferrovel/http/response_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ferrovel::http::ResponseState;

TEST(ResponseState, PlanHead) {
  struct Case {
    const char* name;
    int status;
    const char* contentLength;  // the handler's, or null
    std::string held;
    bool final, head;
    bool sniffed, dropped, added;
    std::optional<std::uint64_t> declared;
  };
  // A length is computed only when the answer is complete: "<html>hi" gives 8, but the same bytes
  // from a stream give none. A handler's length wins if it is a number; "12x" is dropped and
  // replaced by 3, the size of "abc". HEAD without a body gets no length, since 0 could be untrue
  // for the matching GET, and 204 and 304 get none either.
  const Case cases[] = {
      {"complete small answer", 200, nullptr, "<html>hi", true, false, true, false, true, 8},
      {"streamed answer", 200, nullptr, "<html>hi", false, false, true, false, false, std::nullopt},
      {"handler's length", 200, "12", "abc", false, false, true, false, false, 12},
      {"handler's length not a number", 200, "12x", "abc", true, false, true, true, true, 3},
      {"empty complete answer", 200, nullptr, "", true, false, false, false, true, 0},
      {"HEAD without body", 200, nullptr, "", true, true, false, false, false, std::nullopt},
      {"no body allowed", 304, nullptr, "", true, false, false, false, false, std::nullopt},
      {"no content", 204, nullptr, "", true, false, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    ResponseState rs;
    rs.writeHeader(c.status);
    rs.writeHeader(500);  // the first status stays
    if (c.contentLength) rs.header.set("Content-Length", c.contentLength);
    rs.pending = c.held;
    const auto plan = rs.planHead(c.final, c.head);
    EXPECT_EQ(rs.status, c.status) << c.name;
    EXPECT_TRUE(rs.headSent) << c.name;
    EXPECT_FALSE(plan.date.empty()) << c.name;
    EXPECT_EQ(!plan.contentType.empty(), c.sniffed) << c.name;
    EXPECT_EQ(plan.dropContentLength, c.dropped) << c.name;
    EXPECT_EQ(plan.addLength, c.added) << c.name;
    EXPECT_EQ(rs.declared, c.declared) << c.name;
  }

  // A Date or type set by the handler takes precedence. The plan leaves both fields empty, meaning
  // that there is nothing to add, even though the body would be sniffed as HTML.
  ResponseState own;
  own.header.set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
  own.header.set("Content-Type", "application/json");
  own.pending = "<html>";
  const auto plan = own.planHead(true, false);
  EXPECT_EQ(plan.date, "");
  EXPECT_EQ(plan.contentType, "");
}

}  // namespace
