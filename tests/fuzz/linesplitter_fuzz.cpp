// Fuzz target: the event stream's line reader, fed the input in pieces of
// sizes taken from its first bytes, against a limit from the input too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ferrovel/control/line_splitter.hpp"
#include "fuzz_check.hpp"

namespace {

// The lines of the whole input split at once, for comparison.
std::vector<std::string> reference(std::string_view in, std::size_t limit, bool& overflow) {
  std::vector<std::string> out;
  overflow = false;
  std::size_t start = 0;
  while (start < in.size()) {
    const auto nl = in.find('\n', start);
    if (nl == std::string_view::npos) {
      if (in.size() - start >= limit) {
        overflow = true;
      } else {
        std::string_view line = in.substr(start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
      }
      break;
    }
    if (nl - start + 1 > limit) {
      overflow = true;
      break;
    }
    std::string_view line = in.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + data[0] % 64;
  const std::size_t step = 1 + data[1] % 17;
  const std::string_view input = fuzz::text(data + 2, size - 2);

  ferrovel::LineSplitter splitter(limit);
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) {
    fuzz::check(line.size() < limit, "a line is within the limit");
    fuzz::check(line.find('\n') == std::string_view::npos, "a line holds no newline");
    lines.emplace_back(line);
    return true;
  };
  bool ok = true;
  for (std::size_t at = 0; ok && at < input.size(); at += step) ok = splitter.feed(input.substr(at, step), collect);
  if (ok) ok = splitter.finish(collect);
  fuzz::check(ok == !splitter.overflowed(), "a stop without a caller's request is an overflow");

  bool overflow = false;
  const auto expected = reference(input, limit, overflow);
  // However the bytes arrive, the same lines and the same verdict.
  fuzz::check(lines == expected, "lines do not depend on how the bytes arrive");
  fuzz::check(splitter.overflowed() == overflow, "the overflow does not depend on how the bytes arrive");
  return 0;
}
