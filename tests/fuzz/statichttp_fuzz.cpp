// Fuzz target: what the directory server reads from a visitor: the request
// target, the Range header, HTTP dates and the conditional headers. The
// input is cut at NUL bytes into the target, Range, If-Range,
// If-Modified-Since, If-Unmodified-Since, If-Match and If-None-Match.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ferrovel/http/static/static_http.hpp"
#include "fuzz_check.hpp"

namespace sh = ferrovel::statichttp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto p = fuzz::pieces(input, 7);
  p.resize(7);

  if (auto t = sh::parseTarget(p[0])) {
    fuzz::check(t->path.starts_with('/'), "a target's path begins with a slash");
    (void)sh::baseName(t->path);
    (void)sh::typeByExtension(sh::extension(t->path));
    const std::string escaped = sh::escapePath(t->path);
    // What we write in a Location reads back as the same path.
    auto back = sh::parseTarget(escaped);
    fuzz::check(!back || back->path == t->path, "an escaped path reads back");
    (void)sh::htmlEscape(t->path);
  }

  // Ranges against a few sizes, including none and the largest.
  for (const std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                    std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    auto ranges = sh::parseRange(p[1], total);
    if (!ranges) continue;
    for (const auto& r : *ranges) {
      fuzz::check(r.start < total || (total == 0 && r.length == 0), "a range starts inside the body");
      fuzz::check(r.length <= total - r.start, "a range ends inside the body");
      (void)sh::contentRange(r, total);
    }
    if (ranges->size() > 1 && ranges->size() < 64) {
      const auto layout = sh::multipartLayout(*ranges, "text/plain", total, "b0undary");
      std::uint64_t sum = 0;
      for (const auto& part : layout.parts) sum += part.text.size() + part.range.length;
      fuzz::check(sum == layout.length, "a multipart body is as long as it says");
    }
  }

  for (const auto& field : {p[2], p[3], p[4]}) {
    if (auto t = sh::parseHttpDate(field)) {
      const std::string printed = sh::formatHttpDate(*t);
      auto back = sh::parseHttpDate(printed);
      fuzz::check(back && *back == *t, "a printed date reads back");
    }
  }

  const std::chrono::system_clock::time_point mod{std::chrono::seconds(1136214245)};
  for (const std::string_view method : {"GET", "HEAD", "POST"}) {
    sh::Conditions c{method, p[5], p[4], p[6], p[3], p[1], p[2]};
    const auto pre = sh::checkPreconditions(c, mod);
    fuzz::check(pre.status == 0 || pre.status == 304 || pre.status == 412, "a precondition answers 304 or 412");
    (void)sh::notModifiedSince(method, p[3], mod);
  }
  return 0;
}
