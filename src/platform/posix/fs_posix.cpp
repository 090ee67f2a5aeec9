/*
 * Resolves paths through std::filesystem::canonical and turns error codes into lower-case texts.
 */
#include <cctype>

#include "platform/fs.hpp"

namespace platform {

std::filesystem::path real_path(const std::filesystem::path& p, std::error_code& ec) {
  return std::filesystem::canonical(p, ec);
}

std::string os_error_text(const std::error_code& ec) {
  std::string text = ec.message();
  // The cast matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace platform
