#pragma once

// The command line's requests to the control server.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ferrovel/core/http_client.hpp"

namespace app {

// An HTML form: key to value (one value per key), encoded in key order.
using Form = std::map<std::string, std::string>;

struct ApiResponse {
  int status = 0;
  // The whole body; when reading it failed part-way, what had arrived.
  std::string body;
  // Set when the body could not be read to its end.
  std::optional<std::string> read_error;
};

// Sends one request with the credentials and version headers ("Authorization:
// bearer TOKEN" when the token is set, "X-Client-Version" when the build has
// a version) and, with a form, the URL-encoded body and its Content-Type.
// Redirects are followed (at most 10) and 30 seconds bound the whole exchange.
// With read_body false the reply ends at its head. The error is the
// transport's Go-like text (`Post "URL": ...`); no status is judged here.
std::expected<ApiResponse, std::string> apiRequest(std::string_view method, const std::string& url,
                                                   const std::optional<Form>& form, const std::string& token,
                                                   bool read_body = true);

// The "Connected:" line of the status command for the online-clients reply.
std::string connectedLine(const std::expected<ApiResponse, std::string>& reply, const std::string& client_name);

// The control server's base URL for a configured server text: unchanged when
// it starts with "http://" or "https://", else "https://" in front.
std::string serverBaseURL(std::string_view server);

}  // namespace app
