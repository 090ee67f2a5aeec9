/*
 * Normalises a path as plain text, without touching the file system: segments go onto a stack and
 * the survivors are joined again.
 */
#include "support/path.hpp"

#include <vector>

namespace support {

std::string clean_path(std::string_view p, char sep) {
  const bool rooted = !p.empty() && p.front() == sep;
  std::vector<std::string_view> out;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find(sep, i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real name is popped, not a kept "..": for "../a/../.." the first ".." stays, "a" is
      // pushed and popped, and the last ".." is kept, giving "../..".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r;
  if (rooted) r = std::string(1, sep);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += sep;
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

}  // namespace support
