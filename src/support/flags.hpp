#pragma once

// A command-line flag parser that behaves like Go's standard flag package
// (ContinueOnError): one or two dashes, -name=value or -name value for text
// flags, switches alone or as -name=true/false (any truth-value spelling Go's
// strconv.ParseBool accepts), parsing stops at the first non-flag argument or
// after "--", and -h / -help ask for the flag list.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace support {

struct FlagError {
  enum class Kind {
    help,     // -h or -help was given and is not a defined flag
    invalid,  // any other error; message holds Go's text
  };
  Kind kind;
  // For invalid: exactly one of
  //   "flag provided but not defined: -NAME"
  //   "invalid boolean value \"V\" for -NAME: parse error" (Go's %q and %v)
  //   "invalid value \"V\" for flag -NAME: ..." (text/int flags that fail to parse)
  //   "flag needs an argument: -NAME"
  //   "bad flag syntax: ARG"
  // For help: empty.
  std::string message;
};

class FlagSet {
 public:
  // name is the program name shown in "Usage of NAME:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag. The target is set to the default at once and to the
  // parsed value when the flag is given. Targets must outlive the FlagSet.
  void String(const std::string& name, std::string* target, const std::string& default_value,
              const std::string& usage);
  void Bool(const std::string& name, bool* target, bool default_value, const std::string& usage);
  void Int(const std::string& name, long long* target, long long default_value, const std::string& usage);

  // Parses the arguments (without the program name). On success the
  // arguments after the flags are in args(). Nothing is printed: callers
  // print error.message (when invalid) and usage() themselves, which is what
  // report() does.
  std::expected<void, FlagError> parse(const std::vector<std::string>& arguments);

  // Go's ContinueOnError output for an error: "MESSAGE\n" (invalid only)
  // followed by usage(). This is what Go writes to standard error.
  std::string report(const FlagError& error) const;

  // "Usage of NAME:\n" followed by defaults().
  std::string usage() const;

  // Go's PrintDefaults: each flag in alphabetical order as
  //   "  -name" [" string" | " int" for non-switch flags] "\n"
  //   "    \t" usage [" (default X)" when the default is not the zero value] "\n"
  std::string defaults() const;

  const std::vector<std::string>& args() const { return args_; }
  // Whether the flag was set on the command line.
  bool was_set(const std::string& name) const;

 private:
  struct Flag;
  std::string name_;
  std::map<std::string, Flag*> flags_;
  std::vector<std::unique_ptr<Flag>> storage_;
  std::vector<std::string> args_;
  std::map<std::string, bool> actual_;
  friend struct FlagAccess;
};

}  // namespace support
