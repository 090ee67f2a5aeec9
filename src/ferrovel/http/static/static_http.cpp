/*
 * Works out, from strings and numbers alone, the decisions behind a static file response: the
 * decoded path, content type, status, byte ranges, multipart framing and listing page. Nothing
 * here opens a file or keeps state between calls, so each result depends on the arguments only.
 * checkPreconditions settles the conditional headers first and gives back the Range text that
 * still applies; parseRange turns such text into ByteRange values, which contentRange and
 * multipartLayout put into headers. Dates go through parseHttpDate and are compared in whole
 * seconds.
 */
#include "ferrovel/http/static/static_http.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace ferrovel::statichttp {

namespace {

// Digits only (no sign, no blanks); nullopt on anything else or overflow.
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end pointer must be compared
  // as well: "12x" parses as 12 but leaves p before the "x".
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // Values stay within the signed 64-bit range, so 9223372036854775808 is refused although it
  // would fit in v.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- paths

std::string baseName(std::string_view p) {
  // The empty path gives "." and a path of slashes alone gives "/"; otherwise trailing slashes are
  // dropped first, so "/a/b/" gives "b".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto k = p.rfind('/'); k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

// Splits off the query at the first "?" before any decoding, so an encoded "%3F" stays part of the
// path. Only the path is percent-decoded; the query is handed on raw, and "+" is not turned into a
// blank. Dot segments and doubled slashes are left in place, since cleaning is not done here.
std::expected<RequestTarget, TargetError> parseTarget(std::string_view target) {
  if (target.empty()) return std::unexpected(TargetError::bad_request);
  RequestTarget r;
  std::string_view raw;
  if (target.front() == '/') {
    raw = target;
  } else {
    std::size_t scheme_end = 0;
    if (target.size() >= 7 && support::iequals_ascii(target.substr(0, 7), "http://")) {
      scheme_end = 7;
    } else if (target.size() >= 8 && support::iequals_ascii(target.substr(0, 8), "https://")) {
      scheme_end = 8;
    } else {
      return std::unexpected(TargetError::bad_request);
    }
    std::size_t k = target.find_first_of("/?", scheme_end);
    raw = k == std::string_view::npos ? std::string_view{} : target.substr(k);
  }
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    r.query = std::string(raw.substr(q + 1));
    raw = raw.substr(0, q);
  }
  // After the query is cut off, raw is either empty or starts with "/", so this supplies "/" for
  // an absolute URL without a path, and r.path always begins with a slash.
  if (raw.empty() || raw.front() != '/') r.path = "/";
  r.path.reserve(r.path.size() + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both hex digits must lie inside raw: "%41" at the end passes (0 + 2 < 3), "%4" fails (0 +
      // 2 >= 2).
      if (i + 2 >= raw.size()) return std::unexpected(TargetError::bad_request);
      int hi = support::hex_digit(raw[i + 1]);
      int lo = support::hex_digit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(TargetError::bad_request);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      // An encoded slash or backslash would be a separator that escaped
      // the cleaning of the path; no served name contains one.
      if (c == '/' || c == '\\' || c == '\0') return std::unexpected(TargetError::refused);
    }
    r.path += c;
  }
  return r;
}

// Works on bytes, so each byte of a UTF-8 sequence gets its own escape: C3 A9 becomes "%C3%A9".
// "%", "?" and "#" are escaped because they would change how the link is read; ":" too, so that a
// relative link such as "a:b" is not taken for a URL with a scheme. "&" is kept, which is why HTML
// output needs htmlEscape on top.
std::string escapePath(std::string_view p) {
  constexpr std::string_view kHex = support::kHexUpper;
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~/$&+,;=@", c) != nullptr;
    // strchr also finds the terminating NUL of its string, so a zero byte would otherwise count as
    // a character to keep.
    if (c == 0) keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  return support::html_escape(s);
}

// ---------------------------------------------------------------- types

std::string_view extension(std::string_view name) {
  // Searches backwards and keeps the dot: "a.tar.gz" gives ".gz". The stop at "/" keeps a dot in a
  // directory name from counting, so "v1.2/readme" gives an empty result.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string typeByExtension(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".apng", "image/apng"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xhtml", "application/xhtml+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // Returns an empty string for an unknown extension, which tells the caller that the table has no
  // answer.
  auto find = [](std::string_view e) -> std::string {
    for (const auto& [k, v] : kTypes)
      if (k == e) return std::string(v);
    return {};
  };
  if (ext.empty()) return {};
  // The table keys are lower case, so the exact lookup serves the usual case and the lowered copy
  // is made only after a miss, as for ".PNG".
  if (auto t = find(ext); !t.empty()) return t;
  std::string low(ext);
  for (char& c : low) c = support::lower_ascii(c);
  return find(low);
}

// ---------------------------------------------------------------- ranges

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, std::uint64_t size) {
  // An empty vector means that no range applies, and comes from a missing header as well as from
  // "bytes=" with nothing but commas and blanks. Ranges keep the order of the request, and
  // overlapping or repeated ones are not merged.
  if (header.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::unexpected(RangeError::invalid);
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  // Remembers that a well-formed range selected nothing. It becomes an error only if no other
  // range survives: with size 200, "bytes=0-99,500-" yields just the first range, while
  // "bytes=500-" alone yields no_overlap.
  bool no_overlap = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view ra = support::trim_http_space(header.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::invalid);
      std::string_view start = support::trim_http_space(ra.substr(0, dash));
      std::string_view end = support::trim_http_space(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last END bytes.
        auto n = parseDigits(end);
        if (!n) return std::unexpected(RangeError::invalid);
        if (*n == 0 || size == 0) {
          no_overlap = true;  // an empty suffix selects nothing
        } else {
          // A suffix longer than the file means the whole file: "-500" with size 200 gives start
          // 0, length 200. Without the cap, size - len would wrap around.
          std::uint64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto s = parseDigits(start);
        if (!s) return std::unexpected(RangeError::invalid);
        std::optional<std::uint64_t> e;
        if (!end.empty()) {
          e = parseDigits(end);
          if (!e || *s > *e) return std::unexpected(RangeError::invalid);
        }
        // This check also covers size 0, so the size - 1 below cannot wrap.
        if (*s >= size) {
          no_overlap = true;
        } else {
          r.start = *s;
          // The end position is inclusive and is cut to the last byte: "100-999" with size 200
          // gives last 199 and length 100.
          std::uint64_t last = e ? std::min(*e, size - 1) : size - 1;
          r.length = last - r.start + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return std::unexpected(RangeError::no_overlap);
  return ranges;
}

// Needs a length of at least 1, which holds for each range parseRange returns, because the last
// position is written inclusively: start 100, length 100, size 200 gives "bytes 100-199/200".
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// ---------------------------------------------------------------- dates

namespace {

// Sunday comes first to match weekday::c_encoding(), which counts from 0 for Sunday. The entries
// are string literals, so their data() is NUL-terminated and can go to "%s" in formatHttpDate.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
// Indexed from 0 while chrono months count from 1, hence the + 1 when parsing and the - 1 when
// formatting.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text of a date.
struct Scan {
  std::string_view s;
  // Failure is sticky: once false, later steps consume nothing, so parseHttpDate can run a whole
  // pattern and test ok once at the end. Values returned after a failure are meaningless.
  bool ok = true;

  void lit(std::string_view l) {
    if (ok && s.starts_with(l)) {
      s.remove_prefix(l.size());
    } else {
      ok = false;
    }
  }
  int num(std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    int v = 0;
    while (ok && n < max_digits && n < s.size() && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    // Takes at most max_digits and leaves further digits for the next step, so "123" read with
    // num(2, 2) gives 12 and the following literal then fails on "3".
    if (n < min_digits) ok = false;
    if (ok) s.remove_prefix(n);
    return v;
  }
  // Returns the index of the first entry that s starts with. It matches a prefix only: "Monday"
  // satisfies "Mon", and it is the literal after it that turns the text down.
  template <std::size_t N>
  int word(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(words[i])) {
        s.remove_prefix(words[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<Seconds> makeTime(int y, int mon, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(d)}};
  // ok() rejects days the month does not have, such as 30 February. A seconds value of 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
}

}  // namespace

std::string formatHttpDate(Seconds t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays between 0 and 24 hours even before
  // 1970. A plain cast would round towards zero and make it negative there.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  weekday wd{days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// Tries three layouts in turn, each with a fresh Scan over the whole text, and demands that
// nothing is left over. The weekday must be a known name but is not compared with the date. A text
// that fits a layout but holds an impossible date gives nullopt at once.
std::optional<Seconds> parseHttpDate(std::string_view text) {
  // IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT"
  {
    Scan c{text};
    c.word(kDays);
    c.lit(", ");
    int d = c.num(2, 2);
    c.lit(" ");
    int mon = c.word(kMonths) + 1;
    c.lit(" ");
    int y = c.num(4, 4);
    c.lit(" ");
    int h = c.num(2, 2);
    c.lit(":");
    int mi = c.num(2, 2);
    c.lit(":");
    int sec = c.num(2, 2);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
  {
    Scan c{text};
    c.word(kLongDays);
    c.lit(", ");
    int d = c.num(2, 2);
    c.lit("-");
    int mon = c.word(kMonths) + 1;
    c.lit("-");
    int y = c.num(2, 2);
    // Two-digit years pivot at 69: "69" becomes 1969 and "68" becomes 2068.
    y += y >= 69 ? 1900 : 2000;
    c.lit(" ");
    int h = c.num(2, 2);
    c.lit(":");
    int mi = c.num(2, 2);
    c.lit(":");
    int sec = c.num(2, 2);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
  }
  // asctime: "Mon Jan  2 15:04:05 2006"
  {
    Scan c{text};
    c.word(kDays);
    c.lit(" ");
    int mon = c.word(kMonths) + 1;
    c.lit(" ");
    // A one-digit day is padded with a second blank, "Jan  2", while "Jan 12" has just one, so the
    // extra blank is optional.
    if (c.ok && c.s.starts_with(' ')) c.s.remove_prefix(1);
    int d = c.num(1, 2);
    c.lit(" ");
    int h = c.num(2, 2);
    c.lit(":");
    int mi = c.num(2, 2);
    c.lit(":");
    int sec = c.num(2, 2);
    c.lit(" ");
    int y = c.num(4, 4);
    if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- conditions

namespace {

// none means that the condition is absent or cannot be judged and must not influence the result;
// yes and no are real outcomes.
enum class Cond { none, yes, no };

// The epoch, which is also the default of a time_point, stands for "no modification time"; date
// conditions are then skipped instead of compared with 1970.
bool unknownTime(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{};
}

// HTTP dates carry whole seconds. Without this, a file changed at 10.7 s would look newer than the
// date 10 s that was sent for it.
Seconds truncated(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// One entity tag at the front of s ("text" or W/"text"); "" when malformed.
std::string_view scanEtag(std::string_view s, std::string_view& rest) {
  // The returned tag keeps its quotes and any W/ prefix, so even the empty tag "" has two
  // characters and cannot be confused with the empty failure result. rest is set only on success.
  s = support::trim_http_space(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// The resource has no entity tag, so only "*" can match an entity-tag list.
bool listHasStar(std::string_view list) {
  // Steps over whole tags, so a star inside quotes does not count: "a*b" in quotes gives false,
  // while a list with a bare * after a tag gives true. A malformed tag ends the search with false.
  while (true) {
    list = support::trim_http_space(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    if (scanEtag(list, rest).empty()) return false;
    list = rest;
  }
}

bool isGetOrHead(std::string_view m) { return m == "GET" || m == "HEAD"; }

// Cond::yes means modified since the date, Cond::no means unchanged. An unreadable date counts as
// no condition at all.
Cond ifModifiedSince(std::string_view method, std::string_view ims, std::chrono::system_clock::time_point mod) {
  if (!isGetOrHead(method) || ims.empty() || unknownTime(mod)) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  return truncated(mod) <= *t ? Cond::no : Cond::yes;
}

}  // namespace

// False covers both "modified" and "cannot tell", so a caller holds back the content only on a
// definite match.
bool notModifiedSince(std::string_view method, std::string_view ims, std::chrono::system_clock::time_point mod) {
  return ifModifiedSince(method, ims, mod) == Cond::no;
}

// The order matters: If-Match overrides If-Unmodified-Since, and a failure there ends with 412
// before the cache checks. If-None-Match, when present, overrides If-Modified-Since even if it
// does not match. Status 0 means carry on with the normal response, using the returned range.
Precondition checkPreconditions(const Conditions& c, std::chrono::system_clock::time_point mod) {
  Cond ch = Cond::none;
  if (!c.if_match.empty()) {
    ch = listHasStar(c.if_match) ? Cond::yes : Cond::no;
  } else if (!c.if_unmodified_since.empty() && !unknownTime(mod)) {
    if (auto t = parseHttpDate(c.if_unmodified_since)) ch = truncated(mod) <= *t ? Cond::yes : Cond::no;
  }
  if (ch == Cond::no) return {412, {}};

  if (!c.if_none_match.empty()) {
    // A match means "not modified" to a reader, hence 304 for GET and HEAD; for other methods it
    // is a failed precondition, hence 412.
    if (listHasStar(c.if_none_match)) return {isGetOrHead(c.method) ? 304 : 412, {}};
  } else if (ifModifiedSince(c.method, c.if_modified_since, mod) == Cond::no) {
    return {304, {}};
  }

  Precondition p{0, c.range};
  if (!p.range.empty() && isGetOrHead(c.method) && !c.if_range.empty()) {
    // With no entity tag of ours, a tag never matches; a date must equal
    // the modification time to the second.
    std::string_view rest;
    bool keep = false;
    if (scanEtag(c.if_range, rest).empty() && !unknownTime(mod)) {
      if (auto t = parseHttpDate(c.if_range)) keep = *t == truncated(mod);
    }
    // An empty range makes parseRange report no ranges, so a client whose partial copy may be
    // outdated gets the whole file instead of a piece that does not fit.
    if (!keep) p.range = {};
  }
  return p;
}

// ---------------------------------------------------------------- multipart

Multipart multipartLayout(const std::vector<ByteRange>& ranges, std::string_view content_type, std::uint64_t size,
                          std::string_view boundary) {
  // Builds the text around the file data without reading it, so m.length, the exact body size, is
  // known before the first byte is sent. It adds up each part's text and its range length.
  Multipart m;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    Part p;
    // The line break before a delimiter belongs to the delimiter, not to the data before it; the
    // first part has no data before it and so needs none.
    p.text = i == 0 ? "--" : "\r\n--";
    p.text += boundary;
    p.text += "\r\nContent-Range: " + contentRange(ranges[i], size) + "\r\nContent-Type: ";
    p.text += content_type;
    p.text += "\r\n\r\n";
    p.range = ranges[i];
    m.length += p.text.size() + p.range.length;
    m.parts.push_back(std::move(p));
  }
  // The closing delimiter is a last part with text only, so parts holds one entry more than
  // ranges. With boundary "B" after at least one range it adds 9 bytes to the length.
  Part end;
  end.text = ranges.empty() ? "--" : "\r\n--";
  end.text += boundary;
  end.text += "--\r\n";
  m.length += end.text.size();
  m.parts.push_back(std::move(end));
  return m;
}

// ---------------------------------------------------------------- listing

std::string listingHtml(std::vector<ListingEntry> entries) {
  // Sorts the function's own copy, by byte value: "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name;
    // The slash goes into both the link and the visible text, so a link to a directory already has
    // the form with the trailing slash.
    if (e.is_dir) name += '/';
    out += "<a href=\"";
    // Escaping for the URL comes first and for HTML second, since the attribute is decoded in the
    // opposite order. The links are relative, so the page's own URL must end in "/": from "/docs"
    // the link "a" would lead to "/a".
    out += htmlEscape(escapePath(name));
    out += "\">";
    out += htmlEscape(name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace ferrovel::statichttp
