/*
 * Settles in a single pass, from the status, the handler's headers and the held bytes, what the
 * sender must add to or drop from the head.
 */
#include "ferrovel/http/response_state.hpp"

#include "ferrovel/http/server.hpp"

namespace ferrovel::http {

ResponseState::HeadPlan ResponseState::planHead(bool final, bool head) {
  headSent = true;
  HeadPlan plan;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  if (!header.has("Date")) plan.date = httpDateNow();
  if (!header.has("Content-Type") && bodyAllowed && !pending.empty()) plan.contentType = sniffContentType(pending);
  if (auto cl = header.get("Content-Length"); !cl.empty()) {
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : cl) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) {
      declared = n;
    } else {
      plan.dropContentLength = true;
    }
  }
  // Held bytes are the whole body only when final. A HEAD with none held gets no length, as 0
  // could misstate the GET's.
  if (!declared && bodyAllowed && final && (!head || !pending.empty())) {
    declared = pending.size();
    plan.addLength = true;
  }
  return plan;
}

}  // namespace ferrovel::http
