/*
 * Fills the outgoing header set with facts about the visitor's connection and with the tunnel's
 * own header templates. setForwardingHeaders also returns the remote host, which the caller passes
 * on to applyHeaderTemplates for "{remote_host}", so it has to run first. Templates applied
 * afterwards replace forwarding headers of the same name. Placeholder values come from the
 * visitor's request, not from the set being built, so one template does not see another's result.
 */
#include "ferrovel/http/proxy/forwarding.hpp"

namespace ferrovel::http::proxy {

std::string_view schemeOf(const Request& visitor) { return visitor.tls ? "https" : "http"; }

std::expected<std::string, std::string> setForwardingHeaders(const Request& visitor, Header& out, bool behindProxy) {
  out.set("X-Forwarded-Proto", std::string(schemeOf(visitor)));
  out.set("X-Forwarded-Host", visitor.host);
  auto split = splitHostPort(visitor.remoteAddr);
  if (!split) return std::unexpected(split.error());
  const std::string& remoteHost = split->host;

  // Read before the set calls below, which overwrite it. With behindProxy off the earlier list is
  // dropped and the chain starts at the direct peer.
  const std::string prior = out.get("X-Forwarded-For");
  if (behindProxy && !prior.empty()) {
    out.set("X-Forwarded-For", prior + ", " + remoteHost);
  } else {
    out.set("X-Forwarded-For", remoteHost);
  }
  // With the port split off, a colon left in the host marks an IPv6 literal, which the Forwarded
  // syntax wants in brackets and quotes.
  if (remoteHost.find(':') != std::string::npos) {
    out.set("Forwarded", "for=\"[" + remoteHost + "]\"");
  } else {
    out.set("Forwarded", "for=" + remoteHost);
  }
  out.set("X-Real-IP", remoteHost);
  return remoteHost;
}

namespace {

// Inserted text is not scanned again within the same call. The pattern must not be empty: the
// position would never advance and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // Each hit moves pos past a non-empty pattern, so zero means nothing was found and s can stay as
  // it is.
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

// Every match of \{http\.request\.header\.([^}]+)\}, left to right, replaced
// by the visitor's header named by the capture.
std::string replaceHeaderPlaceholders(const std::string& s, const Request& visitor) {
  constexpr std::string_view open = "{http.request.header.";
  std::string out;
  std::size_t pos = 0;   // copied up to here
  std::size_t scan = 0;  // next place to look for a match
  for (;;) {
    auto start = s.find(open, scan);
    if (start == std::string::npos) break;
    const auto nameStart = start + open.size();
    const auto close = s.find('}', nameStart);
    if (close == std::string::npos) break;  // no later start can close either
    if (close == nameStart) {
      // An empty name is no match. Only scan advances, so the skipped text is still copied by a
      // later append.
      scan = start + 1;
      continue;
    }
    out.append(s, pos, start - pos);
    out += visitor.header.get(std::string_view(s).substr(nameStart, close - nameStart));
    pos = close + 1;
    scan = pos;
  }
  out.append(s, pos);
  return out;
}

}  // namespace

std::string resolveHeaderTemplate(std::string_view tmpl, const Request& visitor, std::string_view scheme,
                                  std::string_view remoteHost) {
  std::string v(tmpl);
  replaceAll(v, "{scheme}", scheme);
  replaceAll(v, "{remote_host}", remoteHost);
  replaceAll(v, "{host}", visitor.host);
  replaceAll(v, "{upgrade}", visitor.header.get("Upgrade"));
  replaceAll(v, "{connection}", visitor.header.get("Connection"));
  return replaceHeaderPlaceholders(v, visitor);
}

void applyHeaderTemplates(const std::optional<std::map<std::string, std::string>>& headerUp, const Request& visitor,
                          std::string_view scheme, std::string_view remoteHost, Header& out) {
  if (!headerUp) return;
  for (const auto& [name, tmpl] : *headerUp) {
    out.set(name, resolveHeaderTemplate(tmpl, visitor, scheme, remoteHost));
  }
}

}  // namespace ferrovel::http::proxy
