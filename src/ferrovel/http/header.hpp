#pragma once

// HTTP header sets as the request proxy edits them: a map from the canonical
// spelling of a name ("X-Forwarded-For": first letter and every letter after
// a hyphen upper case, the rest lower case) to its values in arrival order.
// Names that are not valid tokens keep their spelling (":protocol" included).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace ferrovel::http {

// The canonical spelling of a header name; a name with a byte that may not
// appear in a token (blank, colon, control character...) is returned as it is.
std::string canonicalHeaderKey(std::string_view name);


class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value, or empty text when the name is absent.
  std::string get(std::string_view name) const;
  // Every value (empty when absent).
  const std::vector<std::string>& values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the name with the one value.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  // Replaces every value of the name with the given list.
  void setValues(std::string_view name, std::vector<std::string> values);

  const Map& entries() const { return map_; }
  bool empty() const { return map_.empty(); }
  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map map_;
};

}  // namespace ferrovel::http
