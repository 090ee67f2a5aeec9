#pragma once

// What a ResponseWriter (server.hpp) keeps of the answer it is writing,
// whatever the protocol that sends it, and the rules that turn it into a
// head: the handler's header set and status, the first body bytes held back
// to sniff a content type and to size a small answer, the length the head
// promises and what was written of it. The HTTP/1.1 connection
// (server_connection.hpp) and the HTTP/2 stream (http2_session.cpp) each
// hold one and send the head and body in their own framing.

#include <cstdint>
#include <optional>
#include <string>

#include "ferrovel/http/header.hpp"

namespace ferrovel::http {

// Whether a response with this status may carry a body.
inline bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

struct ResponseState {
  Header header;
  int status = 200;
  bool wroteHeader = false;  // the status is chosen
  bool headSent = false;
  std::string pending;                   // body bytes held back before the head
  std::optional<std::uint64_t> declared;  // the length the head promises
  std::uint64_t written = 0;              // body bytes counted against it

  // The first call chooses the status.
  void writeHeader(int s) {
    if (wroteHeader) return;
    wroteHeader = true;
    status = s;
  }

  // What the head gains besides the handler's fields, decided once when it
  // is sent (headSent is set, `declared` filled in).
  struct HeadPlan {
    std::string date;         // "Date", when the handler set none
    std::string contentType;  // sniffed from the held bytes, when the handler set none
    // The handler's "Content-Length" is not a number: it is not sent.
    bool dropContentLength = false;
    // The response is complete (`final`) and says no length: the held bytes
    // are the whole body and the head gains their length (`declared`).
    bool addLength = false;
  };
  // `final`: the handler is done. `head`: the request is a HEAD.
  HeadPlan planHead(bool final, bool head);
};

}  // namespace ferrovel::http
