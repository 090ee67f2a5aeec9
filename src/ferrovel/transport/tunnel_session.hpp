#pragma once

// One session of a tunnel (the body of BoreTunnel): dials the tunnel server,
// runs the SSH handshake, asks for the remote listener, then serves the
// forwarded connections by mode until the connection is lost or the context
// is cancelled, and tears the session down.
//
// After the handshake the session runs as coroutines on the SSH session's
// strand under one owner: the keep-alive, the accept loop and the
// per-channel relays (a RelayGroup). Teardown happens in one place: every
// task is cancelled (the relays are stopped, the connection is shut down, so
// every pending operation ends), the owner waits at most the teardown bound
// for them, then the SSH client is closed. The calling thread only waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ferrovel/core/context.hpp"
#include "ferrovel/core/error.hpp"
#include "ferrovel/http/server.hpp"
#include "ferrovel/ssh/session.hpp"
#include "ferrovel/tls/server.hpp"

namespace ferrovel {

struct CertConfig;  // ferrovel/tls/cert_config.hpp

// The HTTPS server of the "client" mode: takes a visitor's TLS stream after
// its handshake, with the negotiated protocol ("h2", or empty for HTTP/1.1),
// the target, and the hooks by which the session ends the connection at its
// teardown and learns that it has ended.
using ServeHttps = std::function<void(std::unique_ptr<tls::TlsChannel> stream, std::string protocol,
                                      std::string targetHost, std::int64_t targetPort, http::ServeHooks hooks)>;

struct TunnelSessionSettings {
  std::string domain;  // as it may appear in log lines
  // The tunnel server, the user and key, the time limits and the host-key
  // decision.
  ssh::ConnectSettings connect;
  // The remote listener.
  std::string bindAddress;
  int tunnelPort = 0;
  // The target; a non-empty serveDir replaces it with a private file server.
  std::string targetHost;
  std::int64_t targetPort = 0;
  std::string serveDir;
  // "" (raw relay), "client-tls" (TLS ended here, then the raw relay) or
  // "client" (TLS ended here, then serveHttps).
  std::string tlsTermination;
  std::shared_ptr<CertConfig> certConfig;
  ServeHttps serveHttps;  // empty: "client" visitors are closed after the handshake
  std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds keepAliveTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds teardownBound = std::chrono::seconds(3);
  // A relay whose target takes none of the visitor's bytes for this long
  // is ended (RelaySettings::stalledTarget).
  std::chrono::nanoseconds stalledTarget = std::chrono::seconds(60);
  // Runs on the calling thread once the listener serves (the certificate
  // manager's start, which the authority validates through this tunnel).
  std::function<void()> onServing;
};

// Runs the session on the data plane; returns when it ends: success when ctx
// was cancelled, else the error ("Failed to dial: ..." of the kind dial,
// "SSH handshake failed: ..." of the kind handshake, "Unable to register tcp
// forward for ADDR:PORT ...", "Failed to start file server: ...",
// "SSH connection lost for DOMAIN").
std::expected<void, Error> runTunnelSession(const Context& ctx, TunnelSessionSettings settings);

}  // namespace ferrovel
