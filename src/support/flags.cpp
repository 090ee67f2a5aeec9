/*
 * Binds command-line flags to caller variables, parses an argument list into them and builds the
 * help text. String, Bool and Int each create a Flag that storage_ owns and flags_ finds by name.
 * parse looks up each name, writes through the Flag's pointer, notes the name in actual_ for
 * was_set and leaves the remaining arguments in args_. Flags must be defined before parse runs,
 * since an unknown name ends it with an error. report and usage build on defaults, which reads the
 * same Flags.
 */
#include "support/flags.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "support/quote.hpp"

namespace support {

// kind tells which one of the three target pointers is set; the other two stay null. The targets
// belong to the caller.
struct FlagSet::Flag {
  enum class Kind { text, boolean, integer };
  std::string name;
  std::string usage;
  Kind kind = Kind::text;
  std::string default_text;  // the default as Go prints it
  std::string* text = nullptr;
  bool* boolean = nullptr;
  long long* integer = nullptr;
};

namespace {

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// 99 lies above every base in use, so parse_int's d >= base test refuses such characters without a
// separate check.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Whether underscores stand only between digits (or right after a base
// prefix), as Go's integer literal syntax requires.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so "0X" and "0x" are treated alike.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      // The prefix counts as a digit, which is what lets "0x_1F" pass.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, 64): optional sign, then 0x/0o/0b prefixes or
// a leading 0 for octal, underscores allowed between digits.
enum class IntError { none, syntax, range };
// Writes out only when it returns none.
IntError parse_int(std::string_view s0, long long& out) {
  std::string_view s = s0;
  if (s.empty()) return IntError::syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls through to the octal
    // branch, where 'x' is no digit and gives a syntax error.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal: "017" is 15 and "08" is a syntax error. A lone "0" leaves
      // nothing after the zero and is answered at once.
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) {
        out = 0;
        return IntError::none;
      }
    }
  }
  if (s.empty()) return IntError::syntax;
  bool any_underscore = false;
  const auto ubase = static_cast<std::uint64_t>(base);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      any_underscore = true;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return IntError::syntax;
    const auto ud = static_cast<std::uint64_t>(d);
    // Tests before multiplying, so value never wraps. It returns at once, so a bad character
    // further on is not seen and the error stays range.
    if (value > (max - ud) / ubase) return IntError::range;
    value = value * ubase + ud;
  }
  // Needs the untrimmed s0, because the placement rule depends on the prefix that was removed from
  // s.
  if (any_underscore && !underscores_ok(s0)) return IntError::syntax;
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
  if (negative) {
    // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
    // without the sign are out of range.
    if (value > kMagnitudeOfMin) return IntError::range;
    out = value == kMagnitudeOfMin ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  } else {
    if (value >= kMagnitudeOfMin) return IntError::range;
    out = static_cast<long long>(value);
  }
  return IntError::none;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defaulted here and not in the header because destroying storage_ needs the complete Flag type. A
// move keeps the pointers in flags_ valid, as the Flags stay where they are on the heap.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

void FlagSet::String(const std::string& name, std::string* target, const std::string& default_value,
                     const std::string& usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->kind = Flag::Kind::text;
  flag->default_text = default_value;
  flag->text = target;
  *target = default_value;
  // The raw pointer survives growth of storage_, which moves the unique_ptrs but not the Flags.
  // Defining a name again redirects the lookup to the newer Flag.
  flags_[name] = flag.get();
  storage_.push_back(std::move(flag));
}

void FlagSet::Bool(const std::string& name, bool* target, bool default_value, const std::string& usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->kind = Flag::Kind::boolean;
  // defaults() compares this text with "false" to decide whether to show the default, so the
  // spelling matters.
  flag->default_text = default_value ? "true" : "false";
  flag->boolean = target;
  *target = default_value;
  flags_[name] = flag.get();
  storage_.push_back(std::move(flag));
}

void FlagSet::Int(const std::string& name, long long* target, long long default_value, const std::string& usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = usage;
  flag->kind = Flag::Kind::integer;
  flag->default_text = std::to_string(default_value);
  flag->integer = target;
  *target = default_value;
  flags_[name] = flag.get();
  storage_.push_back(std::move(flag));
}

// Targets are written as the arguments are read, so an error leaves the flags before it already
// set.
std::expected<void, FlagError> FlagSet::parse(const std::vector<std::string>& arguments) {
  auto invalid = [](std::string message) {
    return std::unexpected(FlagError{FlagError::Kind::invalid, std::move(message)});
  };
  std::size_t i = 0;
  args_.clear();
  // i is captured by reference, so args_ starts wherever parsing stood at the call: at the
  // argument itself for bad syntax, after it for later errors.
  auto finish = [&] { args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end()); };
  while (i < arguments.size()) {
    const std::string& s = arguments[i];
    // An empty argument and a lone "-" count as ordinary arguments and end the flags.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return invalid("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' separates, so "-name=a=b" has the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish();
      // Checked after the lookup, so a defined flag named "help" or "h" takes precedence.
      if (name == "help" || name == "h") return std::unexpected(FlagError{FlagError::Kind::help, {}});
      return invalid("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;
    switch (flag.kind) {
      case Flag::Kind::boolean: {
        // A switch does not take the next argument: in "-v false" the word "false" becomes the
        // first remaining argument.
        if (!has_value) {
          *flag.boolean = true;
          break;
        }
        const auto b = parse_bool(value);
        if (!b) {
          finish();
          return invalid("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        }
        *flag.boolean = *b;
        break;
      }
      case Flag::Kind::text:
      case Flag::Kind::integer: {
        // Takes the next argument even if it starts with a dash, so "-n -5" reads -5. "-name="
        // already has a value, the empty text, and takes nothing more.
        if (!has_value && i < arguments.size()) {
          value = arguments[i++];
          has_value = true;
        }
        if (!has_value) {
          finish();
          return invalid("flag needs an argument: -" + name);
        }
        if (flag.kind == Flag::Kind::text) {
          *flag.text = value;
          break;
        }
        // Parsing into a local leaves the caller's variable untouched when the value is refused.
        long long n = 0;
        const IntError e = parse_int(value, n);
        if (e != IntError::none) {
          finish();
          return invalid("invalid value " + quote(value) + " for flag -" + name + ": " +
                         (e == IntError::range ? "value out of range" : "parse error"));
        }
        *flag.integer = n;
        break;
      }
    }
    // Reached only after a value was stored, so was_set() stays false for a refused one.
    actual_[name] = true;
  }
  finish();
  return {};
}

std::string FlagSet::report(const FlagError& error) const {
  if (error.kind == FlagError::Kind::help) return usage();
  return error.message + "\n" + usage();
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n";
  return out + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A word in back quotes inside the usage names the value; otherwise the
    // kind does ("string", "int"; switches take none).
    std::string usage = flag->usage;
    std::string type_word;
    bool named = false;
    // "`file` to read" gives the value word "file" and the usage "file to read". A single back
    // quote without a partner stays in the text.
    if (const auto open = usage.find('`'); open != std::string::npos) {
      if (const auto close = usage.find('`', open + 1); close != std::string::npos) {
        type_word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type_word + usage.substr(close + 1);
        named = true;
      }
    }
    if (!named) {
      switch (flag->kind) {
        case Flag::Kind::text: type_word = "string"; break;
        case Flag::Kind::integer: type_word = "int"; break;
        case Flag::Kind::boolean: type_word.clear(); break;
      }
    }
    if (!type_word.empty()) line += " " + type_word;
    // One-letter switches keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero defaults are left out, judged by the texts String, Bool and Int stored. Text defaults
    // are quoted, the others shown bare.
    switch (flag->kind) {
      case Flag::Kind::text:
        if (!flag->default_text.empty()) line += " (default " + quote(flag->default_text) + ")";
        break;
      case Flag::Kind::boolean:
        if (flag->default_text != "false") line += " (default " + flag->default_text + ")";
        break;
      case Flag::Kind::integer:
        if (flag->default_text != "0") line += " (default " + flag->default_text + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

bool FlagSet::was_set(const std::string& name) const { return actual_.contains(name); }

}  // namespace support
