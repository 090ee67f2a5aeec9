/*
 * Forms the base URL and the shared headers by plain text joining; the server text is not checked.
 */
#include "ferrovel/core/api.hpp"

namespace ferrovel {

std::string baseURL(std::string_view server) {
  if (server.starts_with("http://") || server.starts_with("https://")) return std::string(server);
  return "https://" + std::string(server);
}

std::vector<std::pair<std::string, std::string>> commonHeaders(std::string_view token, std::string_view version) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "bearer " + std::string(token));
  if (!version.empty()) headers.emplace_back("X-Client-Version", std::string(version));
  return headers;
}

}  // namespace ferrovel
