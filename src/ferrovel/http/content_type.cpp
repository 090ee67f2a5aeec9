/*
 * Picks a MIME type from the leading bytes of a body by trying signatures in a fixed order and
 * returning at the first hit. HTML and XML are matched after leading blanks; the other signatures
 * are measured from byte zero. Masked patterns serve formats with variable bytes inside the
 * signature, and MP4 has its own box walk. When nothing matches, a scan for control bytes decides
 * between text and octet-stream.
 */
#include "ferrovel/http/content_type.hpp"

#include <array>
#include <cstdint>

namespace ferrovel::http {

namespace {

bool isWhitespaceByte(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A tag-opening HTML signature: case-insensitive, after leading blanks,
// followed by a space or ">".
bool matchHtml(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator read below: it keeps "<B" from matching "<BLOCK", and data
  // ending right after the tag name does not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' 0x68 becomes 0x48. Other positions stay as
    // they are, since '<' 0x3C would turn into 0x1C.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  char t = data[sig.size()];
  return t == ' ' || t == '>';
}

// Only the data is masked, so pat must hold zero wherever mask does, and mask must be at least as
// long as pat.
bool matchMasked(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = (std::uint32_t(static_cast<unsigned char>(data[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(data[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(data[2])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(data[3]));
  // A box longer than the sniffed data is rejected, which keeps the loop's reads in bounds. A size
  // of 24 makes it test offsets 8, 16 and 20.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

}  // namespace

std::string detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t ws = 0;
  while (ws < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[ws]))) ++ws;
  const std::string_view trimmed = data.substr(ws);

  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (auto sig : kHtml)
    if (matchHtml(trimmed, sig)) return "text/html; charset=utf-8";
  if (matchMasked(trimmed, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";

  // Byte-order marks are tested before the control-byte scan, where the zero bytes common in
  // UTF-16 text would yield octet-stream.
  if (matchMasked(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (matchMasked(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (matchMasked(data, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv)) return "text/plain; charset=utf-8";

  struct Exact {
    std::string_view sig, type;
  };
  // The sv suffix keeps embedded zeros: as a plain C string an icon signature would be empty and
  // match every input.
  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"}, {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},              {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : kImages)
    if (data.starts_with(e.sig)) return std::string(e.type);
  if (matchMasked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  if (data.starts_with(".snd"sv)) return "audio/basic";
  // The literal is split because "\x00A" would be read as one escape, 0x0A.
  if (matchMasked(data, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "audio/aiff";
  if (data.starts_with("ID3"sv)) return "audio/mpeg";
  if (data.starts_with("OggS\x00"sv)) return "application/ogg";
  if (data.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matchMasked(data, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "video/avi";
  if (matchMasked(data, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "audio/wave";
  if (matchMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: anything in the first 34 bytes, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP"sv) return "application/vnd.ms-fontobject";
  static constexpr Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kRest)
    if (data.starts_with(e.sig)) return std::string(e.type);

  // Text unless a binary control byte appears.
  for (unsigned char b : trimmed) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do bytes from 0x80 up.
    // Empty or blank input leaves nothing to scan and counts as text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ferrovel::http
