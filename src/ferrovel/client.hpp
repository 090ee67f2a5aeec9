#pragma once

// The object of a running client. Owned by the control plane; the transport
// (host keys, BoreTunnel) adds its members in the marked section.
//
// DRAFT: the control-plane and transport work fill this in; the field list
// follows the product's Client record.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ferrovel/config.hpp"
#include "ferrovel/context.hpp"
#include "ferrovel/tunnel.hpp"

namespace ferrovel {

class HttpClient;  // control-plane HTTP (libcurl)

// An error carried as a value: the exact text shown to the user.
struct Error {
  std::string message;
};

class Client {
 public:
  // --- control plane -------------------------------------------------------
  std::shared_ptr<HttpClient> httpClient;
  std::chrono::nanoseconds registerBackoff{0};
  std::map<std::string, Tunnel> tunnels;
  std::string previousEtag;
  std::string server;
  std::string token;
  std::string clientName;
  std::string version;
  std::map<std::string, std::function<void()>> cancelFuncs;
  std::shared_ptr<std::mutex> cancelFuncsMutex = std::make_shared<std::mutex>();
  bool behindProxy = false;

  // --- transport (host-key trust, sessions) ---------------------------------
  // knownHostKeys / hostKeysMutex and the session's members live here.

  // Runs one session of a tunnel; returns when the connection is lost (an
  // error) or the context is cancelled (no error).
  std::optional<Error> BoreTunnel(const Context& ctx, Tunnel tunnel);
};

}  // namespace ferrovel
