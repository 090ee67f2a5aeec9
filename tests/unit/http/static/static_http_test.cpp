/*
 * Checks the helpers behind static file serving, from reading a request target and its conditional
 * headers to choosing a content type and building range and listing bodies. Inputs are plain
 * strings, numbers and clock values and results are compared by value, so no server or file is
 * involved and the tests run in any order. The larger tests walk a table of cases and stream the
 * input or case name, so a failure names its row. Where a helper can fail, the table holds an
 * error number that the loop turns into the enum value.
 */
#include "ferrovel/http/static/static_http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/path.hpp"

using namespace std::string_literals;
namespace sh = ferrovel::statichttp;

// The same inputs go through both functions, and baseName sees the raw path rather than the
// cleaned one. That is why "/a/./b/." cleans to "/a/b" but has the base ".", and "/.." cleans to
// "/" but has the base "..".
TEST(StaticHttp, CleanPathAndBaseName) {
  struct Case {
    std::string in, clean, base;
  };
  // A rooted path cannot climb above "/", so "/a/../../b" becomes "/b". A relative one keeps the
  // steps it cannot cancel: in "a/../.." the first ".." removes "a" and the second stays. An empty
  // path becomes ".", and a trailing dot in a file name is part of the name.
  const std::vector<Case> cases = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"/a/b/", "/a/b", "b"},
      {"/a//b", "/a/b", "b"},
      {"/a/./b/.", "/a/b", "."},
      {"/../a", "/a", "a"},
      {"/a/../../b", "/b", "b"},
      {"/..", "/", ".."},
      {"/a/b/..", "/a", ".."},
      {"a/../..", "..", ".."},
      {"../../x", "../../x", "x"},
      {"/.well-known/./x", "/.well-known/x", "x"},
      {"/notes.txt.", "/notes.txt.", "notes.txt."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::clean_path(c.in), c.clean) << c.in;
    EXPECT_EQ(sh::baseName(c.in), c.base) << c.in;
  }
}

// An accepted target yields a percent-decoded path and the query text after the first '?', so
// "/q?a?b" has the query "a?b". The absolute form loses its scheme and host, the scheme matches in
// either case, and a missing path becomes "/".
TEST(StaticHttp, ParseTargetDecodesAndRefusesHiddenSeparators) {
  struct Case {
    std::string target;
    std::string path, query;  // when accepted
    int error;                // 0 accepted, 1 bad request, 2 refused
  };
  // Malformed escapes and targets that are neither rooted nor http(s) URLs are bad requests. An
  // escaped slash, backslash or NUL is well formed but refused, since decoding it would slip a
  // separator or terminator into a path segment. Escaped dots are accepted and come out as
  // "/../../etc": parsing does not clean the path, so a caller still has to do that before mapping
  // it to a file.
  const std::vector<Case> cases = {
      {"/", "/", "", 0},
      {"/a%20b/c.txt?x=1&y", "/a b/c.txt", "x=1&y", 0},
      {"/%2e%2e/%2E%2E/etc", "/../../etc", "", 0},
      {"/caf%C3%A9", "/caf\xC3\xA9", "", 0},
      {"/q?a?b", "/q", "a?b", 0},
      {"http://example.com/x/y?z", "/x/y", "z", 0},
      {"HTTPS://example.com", "/", "", 0},
      {"http://example.com?z", "/", "z", 0},
      {"/..%2f..%2fetc/passwd", "", "", 2},
      {"/a%2Fb", "", "", 2},
      {"/a%5cb", "", "", 2},
      {"/a%00b", "", "", 2},
      {"/%zz", "", "", 1},
      {"/%4", "", "", 1},
      {"/abc%", "", "", 1},
      {"*", "", "", 1},
      {"", "", "", 1},
      {"example.com/x", "", "", 1},
      {"ftp://example.com/x", "", "", 1},
  };
  for (const auto& c : cases) {
    auto r = sh::parseTarget(c.target);
    if (c.error == 0) {
      // An assertion rather than an expectation, because the next lines dereference the result. It
      // also ends the whole test, so rows after a failing one are not run.
      ASSERT_TRUE(r.has_value()) << c.target;
      EXPECT_EQ(r->path, c.path) << c.target;
      EXPECT_EQ(r->query, c.query) << c.target;
    } else {
      ASSERT_FALSE(r.has_value()) << c.target;
      EXPECT_EQ(r.error(), c.error == 1 ? sh::TargetError::bad_request : sh::TargetError::refused) << c.target;
    }
  }
}

TEST(StaticHttp, EscapingForUrlsAndHtml) {
  // The slash stays, so a whole path can be escaped in one call. '?' and '#' must not stay, as
  // they would end the path part of a URL, and '%' becomes %25 so that decoding gives back the
  // original text.
  EXPECT_EQ(sh::escapePath("a b/c?d#e%f\"g<h>'i"), "a%20b/c%3Fd%23e%25f%22g%3Ch%3E%27i");
  EXPECT_EQ(sh::escapePath("http:evil"), "http%3Aevil");  // never read as a scheme
  EXPECT_EQ(sh::escapePath("~$&+,;=@-_.x"), "~$&+,;=@-_.x");
  // Escaping works on bytes, not characters: the two UTF-8 bytes of the accented letter give two
  // escapes.
  EXPECT_EQ(sh::escapePath("caf\xC3\xA9"), "caf%C3%A9");
  // The quotes become decimal character references, 34 and 39 being their ASCII codes, so the
  // result also fits inside a quoted attribute.
  EXPECT_EQ(sh::htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

// The lookup ignores case and goes by the last extension, so "a.tar.gz" is typed as gzip. No
// extension, a bare trailing dot and an unknown extension all give an empty type instead of a
// default.
TEST(StaticHttp, TypeByExtension) {
  struct Case {
    std::string name, type;
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"a.tar.gz", "application/gzip"},
      {"logo.svg", "image/svg+xml"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"data.json", "application/json"},
      {"x.wasm", "application/wasm"},
      {"README", ""},
      {"notes.txt.", ""},
      {"archive.unknownext", ""},
      {"dir.d/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::typeByExtension(sh::extension(c.name)), c.type) << c.name;
}

// Detection sees only the bytes, never a name. Signatures are tried against the data, and what
// matches none is text or binary depending on control bytes: tab, line breaks and ESC still count
// as text, while 0x01 or NUL makes it binary.
TEST(StaticHttp, DetectContentTypeLikeBrowsers) {
  struct Case {
    std::string data, type;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  // Rows with a NUL need the s suffix. Without it the string would be built from a char pointer
  // and stop at the first NUL, so "text then \x00 a NUL" would shrink to plain text. Some literals
  // are split in two because a hex escape swallows every hex digit after it: "\x00asm" in one
  // piece would start with the byte 0x0A. The mp4 rows open with a box size of 0x18, which is the
  // 24 bytes of the whole string, and differ only in the last listed brand.
  const std::vector<Case> cases = {
      {"", text},
      {"Hello, world!\n\ttabs and\r\nlines\x1b[0m", text},
      {"\x01\x02\x03"s, bin},
      {"text then \x00 a NUL"s, bin},
      {"<HtMl><bOdY>blah</body></html>", html},
      {" \n\t<!DOCTYPE html>\n<title>x</title>", html},
      {"<!-- comment -->", html},
      {"<p>para", html},
      {"<HTML", text},          // no tag-terminating byte
      {"<htmlx>", text},        // not the tag
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7 ...", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", text},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"FORM\x00\x00\x00\x00" "AIFFCOMM"s, "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00iso2mp41"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00iso2avc1"s, bin},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"OTTO\x00\x0B"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // Only the first 512 bytes count.
      {std::string(600, 'a') + "\x01", text},
      {std::string(500, 'a') + "\x01", bin},
  };
  // The data is printed through PrintToString because many rows hold NUL and other unprintable
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(sh::detectContentType(c.data), c.type) << testing::PrintToString(c.data);
}

// A ByteRange is a start and a length, while the header names first and last positions, both
// included. "bytes=0-4" therefore becomes {0, 5}.
TEST(StaticHttp, ParseRange) {
  using R = std::vector<sh::ByteRange>;
  struct Case {
    std::string header;
    std::uint64_t size;
    R ranges;
    int error;  // 0 none, 1 invalid, 2 no overlap
  };
  // Ends past the file are clamped: "8-20" of 10 bytes leaves 8 and 9, so {8, 2}, and a suffix
  // longer than the file means all of it. A range starting at or past the end is dropped if
  // another one overlaps, and only when none does is the result no_overlap. A list of empty items
  // is no error and yields no ranges. The twenty-digit start does not fit in 64 bits and is
  // invalid rather than wrapped.
  const std::vector<Case> cases = {
      {"", 10, {}, 0},
      {"bytes=0-4", 10, {{0, 5}}, 0},
      {"bytes=5-", 10, {{5, 5}}, 0},
      {"bytes=-3", 10, {{7, 3}}, 0},
      {"bytes=-20", 10, {{0, 10}}, 0},
      {"bytes=8-20", 10, {{8, 2}}, 0},
      {"bytes=0-0,-1", 10, {{0, 1}, {9, 1}}, 0},
      {"bytes= 1-2 ,\t4 - 5 ", 10, {{1, 2}, {4, 2}}, 0},
      {"bytes=10-,0-1", 10, {{0, 2}}, 0},
      {"bytes=,", 10, {}, 0},
      {"bytes=10-", 10, {}, 2},
      {"bytes=10-20,30-", 10, {}, 2},
      {"bytes=-0", 10, {}, 2},
      {"bytes=0-", 0, {}, 2},
      {"bytes=5-4", 10, {}, 1},
      {"bytes=a-b", 10, {}, 1},
      {"bytes=1", 10, {}, 1},
      {"bytes=--1", 10, {}, 1},
      {"bytes=+1-2", 10, {}, 1},
      {"bytes=-", 10, {}, 1},
      {"bytes=99999999999999999999-", 10, {}, 1},
      {"items=0-1", 10, {}, 1},
      {"Bytes=0-1", 10, {}, 1},
  };
  for (const auto& c : cases) {
    auto r = sh::parseRange(c.header, c.size);
    if (c.error == 0) {
      ASSERT_TRUE(r.has_value()) << c.header;
      EXPECT_EQ(*r, c.ranges) << c.header;
    } else {
      ASSERT_FALSE(r.has_value()) << c.header;
      EXPECT_EQ(r.error(), c.error == 1 ? sh::RangeError::invalid : sh::RangeError::no_overlap) << c.header;
    }
  }
  // The way back to an inclusive end: 7 + 3 - 1 = 9.
  EXPECT_EQ(sh::contentRange({7, 3}, 10), "bytes 7-9/10");
}

TEST(StaticHttp, HttpDates) {
  using namespace std::chrono;
  // The weekday is not passed in, so the formatter has to derive it from the date.
  const sh::Seconds t = sys_days{2006y / January / 2} + 15h + 4min + 5s;
  EXPECT_EQ(sh::formatHttpDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(sh::formatHttpDate(sys_days{1999y / December / 31} + 23h + 59min + 59s), "Fri, 31 Dec 1999 23:59:59 GMT");
  // One instant in the three date forms HTTP allows, the last also with an unpadded day. The
  // two-digit year 06 has to be read as 2006.
  for (std::string s : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006",
                        "Mon Jan 2 15:04:05 2006"}) {
    auto p = sh::parseHttpDate(s);
    ASSERT_TRUE(p.has_value()) << s;
    EXPECT_EQ(*p, t) << s;
  }
  // Parsing is strict about the whole string: another zone name, a trailing blank or a one-digit
  // day fails the first form. Field values are checked against the calendar too, so 29 February
  // fails in 2006, which is no leap year.
  for (std::string s : {"", "garbage", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 32 Jan 2006 15:04:05 GMT",
                        "Mon, 02 Jan 2006 25:04:05 GMT", "Mon, 02 Jan 2006 15:04:05 GMT ", "Mon, 2 Jan 2006 15:04:05 GMT",
                        "Xyz, 02 Jan 2006 15:04:05 GMT", "Mon, 29 Feb 2006 15:04:05 GMT"}) {
    EXPECT_FALSE(sh::parseHttpDate(s).has_value()) << s;
  }
}

TEST(StaticHttp, Preconditions) {
  using namespace std::chrono;
  // The extra 500 ms cannot be expressed in an HTTP date. The comparison has to drop it, or a
  // client sending back the very date it was given would look out of date and never get a 304.
  const auto mod = system_clock::time_point(sys_days{2006y / January / 2} + 15h + 4min + 5s + 500ms);
  const std::string same = "Mon, 02 Jan 2006 15:04:05 GMT";
  const std::string earlier = "Mon, 02 Jan 2006 15:04:04 GMT";
  const std::string later = "Mon, 02 Jan 2006 15:04:06 GMT";
  struct Case {
    std::string name;
    sh::Conditions c;
    // 0 means the request goes on; any other value is the status to answer with.
    int status;
    std::string range;
  };
  // If-Match is judged before If-Unmodified-Since and If-None-Match before If-Modified-Since, and
  // the date is ignored when the tag header is present. Only a modification time is passed in, no
  // entity tag, so a named tag never matches: If-Match then gives 412 and If-None-Match lets the
  // request through. A matching If-None-Match gives 304 for GET but 412 for PUT. An If-Range that
  // does not match empties the range, which leaves the full content to send.
  const std::vector<Case> cases = {
      {"none", {.method = "GET"}, 0, ""},
      {"ims same second", {.method = "GET", .if_modified_since = same}, 304, ""},
      {"ims later", {.method = "HEAD", .if_modified_since = later}, 304, ""},
      {"ims earlier", {.method = "GET", .if_modified_since = earlier}, 0, ""},
      {"ims garbage", {.method = "GET", .if_modified_since = "yesterday"}, 0, ""},
      {"ims ignored for POST", {.method = "POST", .if_modified_since = same}, 0, ""},
      {"ius earlier", {.method = "GET", .if_unmodified_since = earlier}, 412, ""},
      {"ius same", {.method = "GET", .if_unmodified_since = same}, 0, ""},
      {"ius garbage", {.method = "GET", .if_unmodified_since = "x"}, 0, ""},
      {"if-match star", {.method = "GET", .if_match = "*"}, 0, ""},
      {"if-match star wins over ius", {.method = "GET", .if_match = " , *", .if_unmodified_since = earlier}, 0, ""},
      {"if-match tag", {.method = "GET", .if_match = "\"abc\""}, 412, ""},
      {"if-match malformed", {.method = "GET", .if_match = "abc, *"}, 412, ""},
      {"inm star GET", {.method = "GET", .if_none_match = "*"}, 304, ""},
      {"inm star PUT", {.method = "PUT", .if_none_match = "*"}, 412, ""},
      {"inm tag overrides ims", {.method = "GET", .if_none_match = "W/\"x\"", .if_modified_since = same}, 0, ""},
      {"range", {.method = "GET", .range = "bytes=0-1"}, 0, "bytes=0-1"},
      {"if-range same date", {.method = "GET", .range = "bytes=0-1", .if_range = same}, 0, "bytes=0-1"},
      {"if-range older date", {.method = "GET", .range = "bytes=0-1", .if_range = earlier}, 0, ""},
      {"if-range tag", {.method = "GET", .range = "bytes=0-1", .if_range = "\"x\""}, 0, ""},
      {"if-range garbage", {.method = "GET", .range = "bytes=0-1", .if_range = "x"}, 0, ""},
      {"if-range ignored for POST", {.method = "POST", .range = "bytes=0-1", .if_range = "x"}, 0, "bytes=0-1"},
  };
  for (const auto& c : cases) {
    auto p = sh::checkPreconditions(c.c, mod);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(std::string(p.range), c.range) << c.name;
  }
  // An unknown modification time makes the dates meaningless.
  const system_clock::time_point unknown{};
  // With the known time above, these two dates give 304 and 412; with a default time point both
  // are ignored.
  EXPECT_EQ(sh::checkPreconditions({.method = "GET", .if_modified_since = same}, unknown).status, 0);
  EXPECT_EQ(sh::checkPreconditions({.method = "GET", .if_unmodified_since = earlier}, unknown).status, 0);
  EXPECT_TRUE(sh::notModifiedSince("GET", same, mod));
  EXPECT_FALSE(sh::notModifiedSince("GET", earlier, mod));
  EXPECT_FALSE(sh::notModifiedSince("DELETE", same, mod));
}

TEST(StaticHttp, MultipartLayout) {
  // For n ranges the layout has n + 1 parts. Each part is text followed by a range of the file,
  // and the last one only closes the body, so its range is empty.
  auto m = sh::multipartLayout({{0, 2}, {8, 2}}, "text/plain; charset=utf-8", 10, "BND");
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[0].text, "--BND\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(m.parts[0].range, (sh::ByteRange{0, 2}));
  // The leading line break ends the bytes of the previous range. The first part has none, as
  // nothing comes before it.
  EXPECT_EQ(m.parts[1].text,
            "\r\n--BND\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(m.parts[2].text, "\r\n--BND--\r\n");
  EXPECT_EQ(m.parts[2].range.length, 0u);
  std::uint64_t total = 0;
  for (const auto& p : m.parts) total += p.text.size() + p.range.length;
  // The length must count the framing text as well as the file bytes, so it is summed here from
  // the parts themselves.
  EXPECT_EQ(m.length, total);
}

TEST(StaticHttp, ListingSortsAndEscapes) {
  // The entries are given out of order. They come back sorted by byte value, '<' before the
  // letters, with directories mixed in among files and marked by a slash.
  std::string html = sh::listingHtml({{"b.txt", false},
                                      {"a dir", true},
                                      {"<x>&\"'.html", false},
                                      {"q?#.txt", false},
                                      {"http:x", false}});
  // The link target is percent-escaped first and then HTML-escaped: '&' passes the first step and
  // becomes &amp; in the second, while the double quote is already %22 by then. The visible text
  // gets only the HTML step.
  EXPECT_EQ(html,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Cx%3E&amp;%22%27.html\">&lt;x&gt;&amp;&#34;&#39;.html</a>\n"
            "<a href=\"a%20dir/\">a dir/</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"http%3Ax\">http:x</a>\n"
            "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
            "</pre>\n");
  EXPECT_EQ(sh::listingHtml({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}
