/*
 * Builds an HTTP request from a method, URL, optional form and token, sends it through a client
 * created for that one call, and collects the reply through callbacks. A failure before the head
 * arrives becomes the error string; one after it still yields a response, with read_error set. A
 * caller therefore looks at the error first, then the status, then read_error.
 */
#include "app/api_request.hpp"

#include "app/build_info.hpp"
#include "ferrovel/core/api.hpp"
#include "support/url.hpp"

namespace app {

std::string serverBaseURL(std::string_view server) { return ferrovel::baseURL(server); }

std::expected<ApiResponse, std::string> apiRequest(std::string_view method, const std::string& url,
                                                   const std::optional<Form>& form, const std::string& token,
                                                   bool read_body) {
  ferrovel::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (form) request.body = support::encode_form(*form);
  request.headers = ferrovel::commonHeaders(token, build_info::Version);
  if (form) request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");

  // The head and the body are taken as they arrive, so that a transfer that
  // breaks inside the body still yields its status and what was read.
  ApiResponse response;
  bool have_head = false;
  ferrovel::HttpCallbacks callbacks;
  callbacks.on_head = [&](const ferrovel::HttpResponse& head) {
    response.status = head.status;
    have_head = true;
    return read_body;
  };
  callbacks.on_body = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };

  ferrovel::HttpClient client(ferrovel::HttpProfile::command_line);
  auto sent = client.send(request, nullptr, callbacks);
  if (!sent) {
    // Without a stored head the status would still be 0, so both conditions must hold. A 200 reply
    // that breaks off inside its body comes back as 200 with the partial body.
    if (have_head && sent.error().after_head) {
      response.read_error = sent.error().message;
      return response;
    }
    return std::unexpected(sent.error().message);
  }
  response.status = sent->status;
  return response;
}

}  // namespace app
