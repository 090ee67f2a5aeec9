/*
 * Turns JSON text into nlohmann values with a hand-written scanner, reads typed fields out of
 * them, and writes values back as text. Text goes through parse to a Parser, which keeps a cursor
 * and an explicit stack of open containers. Numbers that fit no 64-bit integer travel as binary
 * values carrying a private subtype, and the number helpers, type errors and encoder all recognise
 * that mark. The field readers share one loop over matching members and report failures as strings
 * in std::expected. UTF-8 decoding is shared by the scanner, the name folding and the string
 * encoder, so the three agree on what counts as an invalid byte.
 */
#include "support/json.hpp"

#include "support/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace support::json {
namespace {

// The binary subtype that marks a number kept as its literal text.
constexpr std::uint8_t kNumberLiteralSubtype = 0x4e;

// Counts open containers: the 10000th nested one is accepted, the next is refused. The parser
// itself does not recurse, but encode_into does, once per level, so this also bounds its recursion
// for parsed values.
constexpr std::size_t kMaxDepth = 10000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Picks the shortest UTF-8 form for the rune. It does not check for surrogates or values above
// U+10FFFF, so callers must have replaced those beforehand.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Four bits go in the lead byte and six in each of the others: U+20AC gives 0xE0|2, 0x80|0x02,
    // 0x80|0x2C, that is E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence like Go's utf8.DecodeRune: an invalid or
// truncated sequence (overlong forms and surrogates included) yields
// (U+FFFD, 1).
std::pair<char32_t, std::size_t> decode_rune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Yields the six payload bits of the k-th following byte, or -1 when that byte is past the end
  // or is not of the form 10xxxxxx. Truncated and malformed sequences therefore take the same
  // path.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    return b & 0x3F;
  };
  // C0 and C1 are left out because they could only encode values below 0x80, which would be
  // overlong. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  // The first continuation byte settles both special cases: after E0, a value under 0x20 stays
  // below U+0800; after ED, 0x20 gives 0xD000 + 0x800 = U+D800, the first surrogate.
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xE0 && c1 < 0x20) return {kRuneError, 1};   // overlong
    if (b0 == 0xED && c1 >= 0x20) return {kRuneError, 1};  // surrogate
    const int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  // Here too the first continuation byte decides the range: after F0, 0x10 gives exactly U+10000,
  // the lowest four-byte rune; after F4, 0x10 would give 0x100000 + 0x10000 = U+110000, just past
  // the end.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xF0 && c1 < 0x10) return {kRuneError, 1};   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return {kRuneError, 1};  // above U+10FFFF
    const int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    const int c3 = cont(3);
    if (c3 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  // Reached by stray continuation bytes, C0, C1 and F5 to FF. A size of 1 lets the caller resume
  // at the very next byte.
  return {kRuneError, 1};
}

// Go's quoteChar: the offending byte as it appears in scanner errors.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string inner;
  switch (c) {
    case '\a': inner = "\\a"; break;
    case '\b': inner = "\\b"; break;
    case '\f': inner = "\\f"; break;
    case '\n': inner = "\\n"; break;
    case '\r': inner = "\\r"; break;
    case '\t': inner = "\\t"; break;
    case '\v': inner = "\\v"; break;
    case '\\': inner = "\\\\"; break;
    default: {
      constexpr std::string_view hex = kHexLower;
      if (c < 0x20 || c == 0x7F) {
        inner = std::string("\\x") + hex[c >> 4] + hex[c & 15];
      } else if (c < 0x80) {
        inner = std::string(1, static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {
        // The byte read as a rune U+0080..U+00A0 or U+00AD: not printable.
        inner = std::string("\\u00") + hex[c >> 4] + hex[c & 15];
      } else {
        // The byte's value is taken as a rune, not as part of a UTF-8 sequence, so 0xE9 is shown
        // as the two bytes C3 A9 even when the input held a longer character.
        append_utf8(inner, c);
      }
    }
  }
  return "'" + inner + "'";
}

// A single-use scanner: the cursor starts at zero and is not reset between runs. It borrows the
// text, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The outer loop expects a value and the inner one places a finished value. An opening bracket
  // pushes a frame and returns to the outer loop; a closing one turns the frame back into a
  // finished value for its parent. In [[1],2], the 1 closes the inner array, which is then
  // attached to the outer array before the comma leads on to 2.
  std::expected<Value, std::string> run() {
    // An open container. The key is the name already read for the member whose value comes next,
    // and stays unused for arrays.
    struct Frame {
      Value value;
      std::string key;
      bool object;
    };
    std::vector<Frame> stack;
    Value result;

    for (;;) {
      // A value is expected here.
      skip_ws();
      if (eof()) return unexpected_end();
      const char c = peek();
      Value v;
      if (c == '{' || c == '[') {
        ++i_;
        // Checked before the container is known to be empty, so an empty one at the limit is
        // refused as well.
        if (stack.size() + 1 > kMaxDepth) return error(c, "exceeded max depth");
        const bool object = c == '{';
        skip_ws();
        if (eof()) return unexpected_end();
        // An empty container must be recognised here, since the outer loop accepts no closing
        // bracket where a value is due. That is also why [1,] fails with ']' looking for beginning
        // of value.
        if (peek() == (object ? '}' : ']')) {
          ++i_;
          v = object ? Value::object() : Value::array();
        } else {
          stack.push_back(Frame{object ? Value::object() : Value::array(), {}, object});
          if (object) {
            // The first key is read before going back for a value, so an object's frame holds a
            // key whenever the outer loop starts.
            auto key = read_key();
            if (!key) return std::unexpected(std::move(key.error()));
            stack.back().key = std::move(*key);
          }
          continue;
        }
      } else if (c == '"') {
        auto str = read_string();
        if (!str) return std::unexpected(std::move(str.error()));
        v = std::move(*str);
      } else if (c == '-' || is_digit(c)) {
        auto num = read_number();
        if (!num) return std::unexpected(std::move(num.error()));
        v = std::move(*num);
      } else if (c == 't' || c == 'f' || c == 'n') {
        auto lit = read_literal();
        if (!lit) return std::unexpected(std::move(lit.error()));
        v = std::move(*lit);
      } else {
        return error(c, "looking for beginning of value");
      }

      // A complete value: attach it to its container, closing containers
      // as long as their closing bracket follows.
      for (;;) {
        // With no container open, this value is the whole document, and anything but white space
        // after it is an error.
        if (stack.empty()) {
          result = std::move(v);
          skip_ws();
          if (!eof()) return error(peek(), "after top-level value");
          return result;
        }
        Frame& f = stack.back();
        if (f.object) {
          // Appends straight to the ordered map's underlying vector. Inserting by key would merge
          // repeated names, which must survive in document order for the readers and find_member.
          f.value.get_ref<Value::object_t&>().push_back({std::move(f.key), std::move(v)});
        } else {
          f.value.get_ref<Value::array_t&>().push_back(std::move(v));
        }
        skip_ws();
        if (eof()) return unexpected_end();
        const char d = peek();
        if (d == ',') {
          ++i_;
          // The old key was moved away when the member was attached, so it has to be refilled
          // before the next value. A '}' right after the comma fails inside read_key, which
          // insists on a quote.
          if (f.object) {
            auto key = read_key();
            if (!key) return std::unexpected(std::move(key.error()));
            f.key = std::move(*key);
          }
          break;
        }
        if (d == (f.object ? '}' : ']')) {
          ++i_;
          // The value must leave the frame before the pop, because f refers to the stack's last
          // element and dangles afterwards.
          v = std::move(f.value);
          stack.pop_back();
          continue;
        }
        return error(d, f.object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Does no bounds check; the cursor must be known to be inside the text, usually by asking eof()
  // first.
  char peek() const { return s_[i_]; }
  void skip_ws() {
    while (!eof() && is_space(peek())) ++i_;
  }

  static std::unexpected<std::string> unexpected_end() {
    return std::unexpected(std::string("unexpected end of JSON input"));
  }
  static std::unexpected<std::string> error(char c, std::string_view context) {
    return std::unexpected("invalid character " + quote_char(static_cast<unsigned char>(c)) + " " +
                           std::string(context));
  }

  // White space, a string and the colon after it.
  std::expected<std::string, std::string> read_key() {
    skip_ws();
    if (eof()) return unexpected_end();
    if (peek() != '"') return error(peek(), "looking for beginning of object key string");
    auto key = read_string();
    if (!key) return key;
    skip_ws();
    if (eof()) return unexpected_end();
    if (peek() != ':') return error(peek(), "after object key");
    // The cursor is left just after the colon; run() skips any blanks before the value.
    ++i_;
    return key;
  }

  // Reads exactly four digits, most significant first: 00e9 accumulates 0, 0, 14, 14 * 16 + 9 =
  // 233. On a bad digit the cursor has not moved past it, so the error names that character.
  std::expected<std::uint32_t, std::string> read_hex4() {
    std::uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return unexpected_end();
      const int h = hex_digit(peek());
      if (h < 0) return error(peek(), "in \\u hexadecimal character escape");
      r = r * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return r;
  }

  // At the opening quote. Decodes like Go: invalid UTF-8 bytes and unpaired
  // surrogate escapes become U+FFFD.
  std::expected<std::string, std::string> read_string() {
    ++i_;
    std::string out;
    for (;;) {
      if (eof()) return unexpected_end();
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      // Raw control characters must be written as escapes, line feeds and tabs included. 0x7F is
      // let through.
      if (c < 0x20) return error(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++i_;
        if (eof()) return unexpected_end();
        const char e = peek();
        // Steps past the escape letter before the switch, so that read_hex4 starts on the first
        // digit after 'u'.
        ++i_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto r = read_hex4();
            if (!r) return std::unexpected(std::move(r.error()));
            char32_t rune = *r;
            if (rune >= 0xD800 && rune < 0xE000) {
              // The default for a surrogate; only a complete high and low pair replaces it below.
              rune = kRuneError;
              // A high surrogate followed by an escaped low one is a pair;
              // anything else leaves the following text alone.
              if (*r < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                const std::size_t save = i_;
                i_ += 2;
                auto r2 = read_hex4();
                // A malformed second escape fails the whole string rather than counting as an
                // unpaired surrogate.
                if (!r2) return std::unexpected(std::move(r2.error()));
                if (*r2 >= 0xDC00 && *r2 < 0xE000) {
                  rune = 0x10000 + ((*r - 0xD800) << 10) + (*r2 - 0xDC00);
                } else {
                  i_ = save;
                }
              }
            }
            append_utf8(out, rune);
            break;
          }
          default:
            return error(e, "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      const auto [rune, size] = decode_rune(s_, i_);
      // The size tells an invalid byte from a U+FFFD really present in the text, which takes three
      // bytes and is copied as it stands. Each invalid byte yields one replacement.
      if (rune == kRuneError && size == 1) {
        append_utf8(out, kRuneError);
      } else {
        out.append(s_.substr(i_, size));
      }
      i_ += size;
    }
  }

  // Walks the JSON number grammar first and converts afterwards, so from_chars sees only text
  // already known to be well formed. Called with the cursor on '-' or a digit.
  std::expected<Value, std::string> read_number() {
    const std::size_t start = i_;
    bool integer = true;
    if (peek() == '-') {
      ++i_;
      if (eof()) return unexpected_end();
      if (!is_digit(peek())) return error(peek(), "in numeric literal");
    }
    // A leading zero ends the whole part. For 012 the number is 0, and run() then complains about
    // the '1' as a character after the value.
    if (peek() == '0') {
      ++i_;
    } else {
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && peek() == '.') {
      integer = false;
      ++i_;
      if (eof()) return unexpected_end();
      if (!is_digit(peek())) return error(peek(), "after decimal point in numeric literal");
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return unexpected_end();
      if (!is_digit(peek())) return error(peek(), "in exponent of numeric literal");
      while (!eof() && is_digit(peek())) ++i_;
    }
    const std::string_view lit = s_.substr(start, i_ - start);
    // Signed is tried first, so unsigned is used only above the int64 maximum: 9223372036854775808
    // becomes a uint64. A negative number below the int64 minimum fails both conversions, as the
    // unsigned one accepts no minus sign.
    if (integer) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
      if (ec == std::errc() && p == lit.data() + lit.size()) return Value(n);
      std::uint64_t u = 0;
      auto [p2, ec2] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
      if (ec2 == std::errc() && p2 == lit.data() + lit.size()) return Value(u);
    }
    // Fractions, exponents and oversized integers keep their exact spelling. JSON text has no
    // binary type, so nothing else the parser produces can be mistaken for such a literal.
    return Value::binary(std::vector<std::uint8_t>(lit.begin(), lit.end()), kNumberLiteralSubtype);
  }

  std::expected<Value, std::string> read_literal() {
    std::string_view word;
    Value v;
    // run() has already checked for t, f or n, so the default case stands for n.
    switch (peek()) {
      case 't': word = "true"; v = true; break;
      case 'f': word = "false"; v = false; break;
      default: word = "null"; v = nullptr; break;
    }
    ++i_;
    // The first letter chose the word, so comparison starts at the second. For trux the error
    // names 'x' in literal true (expecting 'e').
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) return unexpected_end();
      if (peek() != word[k]) {
        return error(peek(), "in literal " + std::string(word) + " (expecting '" + std::string(1, word[k]) + "')");
      }
      ++i_;
    }
    return v;
  }

  std::string_view s_;
  // The next unread byte; it never exceeds the text's size, where equality means the end.
  std::size_t i_ = 0;
};

// Appends the fold of a name for Go's case-insensitive match: ASCII letters
// upper-cased, the Kelvin sign as K and the long s as S.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    const auto [r, n] = decode_rune(s, i);
    // These two runes lie outside ASCII yet fold onto ASCII letters, so a name spelled with them
    // matches a plain K or S.
    if (r == 0x212A) {
      out += 'K';
    } else if (r == 0x17F) {
      out += 'S';
    } else {
      // Other runes keep their letter case, so É and é remain different names. An invalid byte
      // becomes U+FFFD in the fold.
      append_utf8(out, r);
    }
    i += n;
  }
  return out;
}

// Calls fn(member value) for every member naming the field, in order; stops
// at the first error.
template <typename Fn>
std::expected<void, std::string> for_each_member(const Value& object, std::string_view name, Fn&& fn) {
  // A value that is not an object counts as having no members: the call succeeds and fn is not
  // run.
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.items()) {
    if (!key_matches(key, name)) continue;
    auto r = fn(value);
    if (!r) return r;
  }
  return {};
}

// Uses the shortest digits that read back to the same double. JSON cannot express NaN or infinity,
// so they become null.
std::string format_float(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";
  // Ample for both layouts: the fixed form is used only from 1e-6 up to below 1e21, or for zero,
  // which keeps it short. The conversion's error code is therefore not consulted.
  char buf[64];
  const double a = std::fabs(f);
  std::to_chars_result r;
  // Zero is excluded from the small range, so it prints as 0 and not in exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes e-07 as e-7.
    const std::size_t n = s.size();
    // to_chars writes at least two exponent digits. For 1e-07 the length is 5, so the 'e' is at 1,
    // the '-' at 2 and the '0' at 3, which is removed. Positive exponents start at 21 here and
    // have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A template so that the ordered and the key-sorting JSON types share one encoder. It appends to
// out and recurses per nested value; depth is the level of v itself, and a negative indent means a
// compact layout.
template <typename J>
void encode_into(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * static_cast<std::size_t>(indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::binary:
      // A kept number is written byte for byte, so 1.0 comes back as 1.0 after parsing and
      // encoding. Other binary data has no JSON form here and becomes null.
      if (const auto& b = v.get_binary(); b.has_subtype() && b.subtype() == kNumberLiteralSubtype) {
        out.append(b.begin(), b.end());
      } else {
        out += "null";
      }
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += format_float(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += encode_string(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // Elements sit one level deeper than their brackets: with indent 2 and depth 1 they get
        // four blanks and the closing bracket two. An indent of 0 gives line breaks without
        // blanks.
        if (indent >= 0) newline(depth + 1);
        encode_into(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members come in the container's own order, and repeated names in an ordered object are all
      // written.
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        out += encode_string(key);
        out += indent >= 0 ? ": " : ":";
        encode_into(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// The boundary where exceptions from the containers turn into error texts, so that callers handle
// just one kind of failure.
std::expected<Value, std::string> parse(std::string_view text) {
  try {
    return Parser(text).run();
  } catch (const std::exception& e) {
    // Only allocation failures can get here.
    return std::unexpected(std::string("json: ") + e.what());
  }
}

// The exact comparison comes first to spare the two temporary strings that folding builds.
bool key_matches(std::string_view member_name, std::string_view field_key) {
  if (member_name == field_key) return true;
  return fold(member_name) == fold(field_key);
}

// Remembers nulls apart from other values, so a later null does not hide an earlier value: in
// {"a":1,"A":null} the name a yields 1. The pointer refers into object and is valid only while
// that stays alive and unmodified.
const Value* find_member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  const Value* found_null = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!key_matches(key, name)) continue;
    if (value.is_null()) {
      found_null = &value;
    } else {
      found = &value;
    }
  }
  return found ? found : found_null;
}

bool is_number_literal(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kNumberLiteralSubtype;
}

// The view points at the bytes held inside v, so it must not outlive v or a change to it. It is
// empty for a value that is not a kept literal.
std::string_view number_literal(const Value& v) {
  if (!is_number_literal(v)) return {};
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_number(const Value& v) { return v.is_number() || is_number_literal(v); }

std::string kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    // A kept literal has to be reported as a number, its storage type being a detail that error
    // texts must not reveal.
    case Value::value_t::binary: return is_number_literal(v) ? "number" : "null";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

// An empty record selects the wording without a field, and field is then ignored. With record
// Tunnel and field port, a string read as int ends in "Go struct field Tunnel.port of type int".
std::string type_error(std::string_view kind, std::string_view go_type, std::string_view record,
                       std::string_view field) {
  std::string out = "json: cannot unmarshal ";
  out += kind;
  if (record.empty()) {
    out += " into Go value of type ";
  } else {
    out += " into Go struct field ";
    out += record;
    out += '.';
    out += field;
    out += " of type ";
  }
  out += go_type;
  return out;
}

std::optional<std::int64_t> as_int64(const Value& v) {
  // nlohmann's is_number_integer is also true for unsigned values, hence the second test; they
  // need the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  // Kept literals end here too, so 1.0 and 1e3 are not whole numbers for this function even though
  // their values are.
  return std::nullopt;
}

namespace {

// Words a number that as_int64 refused, quoting its value. Signed integers do not arrive here from
// the readers, because as_int64 accepts all of them.
std::string number_kind(const Value& v) {
  if (is_number_literal(v)) return "number " + std::string(number_literal(v));
  if (v.is_number_unsigned()) return "number " + std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return "number " + format_float(v.get<double>());
  return "number";
}

}  // namespace

// Assigns at each matching member, so the last non-null one stays. If a later member has the wrong
// type, the target may already hold an earlier one's value.
std::expected<void, std::string> read(const Value& object, std::string_view name, std::string& target,
                                      std::string_view record) {
  return for_each_member(object, name, [&](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) return {};
    if (!v.is_string()) return std::unexpected(type_error(kind_of(v), "string", record, name));
    target = v.get<std::string>();
    return {};
  });
}

std::expected<void, std::string> read(const Value& object, std::string_view name, bool& target,
                                      std::string_view record) {
  return for_each_member(object, name, [&](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return std::unexpected(type_error(kind_of(v), "bool", record, name));
    target = v.get<bool>();
    return {};
  });
}

std::expected<void, std::string> read(const Value& object, std::string_view name, std::int64_t& target,
                                      std::string_view record) {
  return for_each_member(object, name, [&](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) return {};
    // The type is tested before the value, so a string is reported as "string" while 1.5 passes
    // this test and is then reported as "number 1.5".
    if (!is_number(v)) return std::unexpected(type_error(kind_of(v), "int", record, name));
    const auto n = as_int64(v);
    if (!n) return std::unexpected(type_error(number_kind(v), "int", record, name));
    target = *n;
    return {};
  });
}

std::expected<void, std::string> read(const Value& object, std::string_view name, int& target,
                                      std::string_view record) {
  return for_each_member(object, name, [&](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) return {};
    if (!is_number(v)) return std::unexpected(type_error(kind_of(v), "int", record, name));
    const auto n = as_int64(v);
    // The range is checked in 64 bits before narrowing. Where int has 32 bits, 3000000000 passes
    // as_int64 and is refused here as "number 3000000000".
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
      return std::unexpected(type_error(n ? "number " + std::to_string(*n) : number_kind(v), "int", record, name));
    }
    target = static_cast<int>(*n);
    return {};
  });
}

std::expected<void, std::string> read(const Value& object, std::string_view name,
                                      std::optional<std::map<std::string, std::string>>& target,
                                      std::string_view record) {
  return for_each_member(object, name, [&](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) {
      // Null empties the optional, dropping entries merged from earlier members of the same name;
      // a later object starts a new map.
      target.reset();
      return {};
    }
    if (!v.is_object()) return std::unexpected(type_error(kind_of(v), "map[string]string", record, name));
    // Created only when absent, so {} yields an empty map and repeated members merge:
    // {"m":{"a":"1"},"M":{"b":"2"}} leaves both a and b for the field m.
    if (!target) target.emplace();
    for (const auto& [key, e] : v.items()) {
      if (e.is_null()) {
        (*target)[key] = std::string();
      } else if (e.is_string()) {
        (*target)[key] = e.get<std::string>();
      } else {
        // The fault lies in an entry, so the message gives the entry's kind and the type string,
        // but the outer field's name. Entries before it have already been stored.
        return std::unexpected(type_error(kind_of(e), "string", record, name));
      }
    }
    return {};
  });
}

std::expected<void, std::string> read(const Value& object, std::string_view name, std::optional<bool>& target,
                                      std::string_view record) {
  return for_each_member(object, name, [&](const Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) {
      // Unlike the plain bool reader, null has an effect here: true followed by a null member ends
      // as an empty optional.
      target.reset();
      return {};
    }
    if (!v.is_boolean()) return std::unexpected(type_error(kind_of(v), "bool", record, name));
    target = v.get<bool>();
    return {};
  });
}

std::string encode(const Ordered& value, int indent) {
  std::string out;
  // All negative indents collapse to -1, the compact layout; the outermost value starts at depth
  // 0.
  encode_into(out, value, indent < 0 ? -1 : indent, 0);
  return out;
}

std::string encode(const nlohmann::json& value, int indent) {
  std::string out;
  encode_into(out, value, indent < 0 ? -1 : indent, 0);
  return out;
}

std::string encode_string(std::string_view s) {
  constexpr std::string_view hex = kHexLower;
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [r, n] = decode_rune(s, i);
    // Only an undecodable byte is written as an escape. A real U+FFFD has size 3 and is copied
    // unchanged below.
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace support::json
