/*
 * Joins path pieces and finds a path's directory as plain text work, without asking the file
 * system, so links and ".." stay as written.
 */
#include <string>

#include "cli/service.hpp"
#include "platform/platform.hpp"

namespace cli {
namespace {

bool isSeparator(char c) { return c == '/' || c == platform::path_separator(); }

// "/" or "C:\" or "C:/": what must keep its trailing separator.
bool isRoot(std::string_view p) {
  if (p.size() == 1 && isSeparator(p[0])) return true;
  return platform::path_separator() == '\\' && p.size() == 3 && p[1] == ':' && isSeparator(p[2]);
}

}  // namespace

// Empty parts are skipped and separators at a joint shrink to one: "a/", "/b" gives "a/b" where
// the separator is "/". A leading separator is kept only on the first non-empty part.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (out.empty()) {
      out = part;
      continue;
    }
    while (!out.empty() && isSeparator(out.back()) && !isRoot(out)) out.pop_back();
    while (!part.empty() && isSeparator(part.front())) part.remove_prefix(1);
    if (!isSeparator(out.back())) out += platform::path_separator();
    out += part;
  }
  return out;
}

// "x" gives "." and "/x" gives "/", since an empty cut would lose the root.
std::string dirOf(std::string_view path) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i])) {
      cut = i;
      break;
    }
  }
  if (cut == std::string_view::npos) return ".";
  std::string dir(path.substr(0, cut));
  if (dir.empty() || (platform::path_separator() == '\\' && dir.size() == 2 && dir[1] == ':')) {
    dir = std::string(path.substr(0, cut + 1));
  }
  return dir;
}

}  // namespace cli
