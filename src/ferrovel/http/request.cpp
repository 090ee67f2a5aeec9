#include "ferrovel/http/request.hpp"

namespace ferrovel::http {

namespace {

// The path-and-query part of the target: the target itself in origin form;
// for an absolute URL what follows its authority.
std::string_view pathAndQuery(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  auto rest = target.substr(scheme + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return {};
  return rest.substr(slash);
}

}  // namespace

std::string_view Request::escapedPath() const {
  auto pq = pathAndQuery(target);
  return pq.substr(0, pq.find('?'));
}

std::string_view Request::rawQuery() const {
  auto pq = pathAndQuery(target);
  auto q = pq.find('?');
  return q == std::string_view::npos ? std::string_view{} : pq.substr(q + 1);
}

bool Request::hasQuery() const { return pathAndQuery(target).find('?') != std::string_view::npos; }

}  // namespace ferrovel::http
