// The download URL rule of self-updates, with the part of Go's URL parser
// that it needs: scheme, authority (user information, host, port) and the
// checks that make a text unparseable.

#include <cctype>
#include <expected>
#include <string>
#include <string_view>

#include "app/update.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace app {
namespace {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // with its port, as written (escapes decoded)
};

// Checks the %XX escapes of s; the first bad one is the error.
std::expected<void, std::string> checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || support::hex_digit(s[i + 1]) < 0 || support::hex_digit(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return std::unexpected("invalid URL escape " + support::quote(bad));
    }
    i += 2;
  }
  return {};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<std::string, std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("missing ']' in host"));
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected("invalid port " + support::quote(colonPort) + " after host");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected("invalid port " + support::quote(colonPort) + " after host");
    }
  }
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || support::hex_digit(host[i + 1]) < 0 || support::hex_digit(host[i + 2]) < 0) {
        return std::unexpected("invalid URL escape " + support::quote(host.substr(i, 3)));
      }
      decoded += static_cast<char>(support::hex_digit(host[i + 1]) * 16 + support::hex_digit(host[i + 2]));
      i += 2;
      continue;
    }
    if (!support::url_host_char(c)) {
      return std::unexpected("invalid character " + support::quote(std::string_view(&c, 1)) + " in host name");
    }
    decoded += c;
  }
  return decoded;
}

std::expected<ParsedURL, std::string> parseURL(std::string_view raw) {
  const std::string_view withoutFragment = raw.substr(0, raw.find('#'));
  auto fail = [&](const std::string& why) {
    return std::unexpected("parse " + support::quote(withoutFragment) + ": " + why);
  };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  ParsedURL u;
  std::string_view rest = withoutFragment;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) return u;  // opaque: no host
    const auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return fail(host.error());
    if (at != std::string_view::npos) {
      if (auto ok = checkEscapes(authority.substr(0, at)); !ok) return fail(ok.error());
    }
    u.host = *host;
    rest = path;
  }
  if (auto ok = checkEscapes(rest); !ok) return fail(ok.error());
  return u;
}

}  // namespace

std::expected<std::string, std::string> resolveUpdateURL(std::string_view baseURL, std::string_view downloadURL) {
  if (downloadURL.empty()) return std::string(baseURL) + "/client/" + std::string(updateExeName);
  if (downloadURL.starts_with("/") && !downloadURL.starts_with("//")) {
    return std::string(baseURL) + std::string(downloadURL);
  }
  auto download = parseURL(downloadURL);
  if (!download) return std::unexpected("invalid update URL " + support::quote(downloadURL) + ": " + download.error());
  auto base = parseURL(baseURL);
  if (!base) return std::unexpected("invalid server URL " + support::quote(baseURL) + ": " + base.error());
  if (download->scheme == base->scheme && support::iequals_ascii(download->host, base->host)) return std::string(downloadURL);
  return std::unexpected("refusing update from " + download->host + ": it is not the configured server " +
                         base->host);
}

}  // namespace app
