#pragma once

// What every request to the control server shares: the base URL formed from
// the configured server, and the credential and version headers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrovel {

// The server text unchanged when it begins with "http://" or "https://"
// (exact, case-sensitive), otherwise "https://" followed by it. Endpoint
// paths are appended directly ("host/" + "/api/..." keeps both slashes).
std::string baseURL(std::string_view server);

// "Authorization: bearer TOKEN" when the token is not empty and
// "X-Client-Version: VERSION" when the version is not empty, in that order.
std::vector<std::pair<std::string, std::string>> commonHeaders(std::string_view token, std::string_view version);

}  // namespace ferrovel
