/*
 * Builds the function that serves a visitor's TLS stream by proxying its HTTP requests to a
 * tunnel's target. The upstream client and protocol settings are made once and captured; each call
 * then makes its own target and handler and passes the stream to the HTTP/2 or HTTP/1.1 server.
 */
#include "ferrovel/control/https_server.hpp"

#include <memory>
#include <string>
#include <utility>

#include "ferrovel/control/proxy_tunnel.hpp"
#include "ferrovel/http/host_port.hpp"
#include "ferrovel/http/http2_connection.hpp"
#include "ferrovel/http/proxy/proxy_request.hpp"
#include "ferrovel/http/server_connection.hpp"
#include "ferrovel/http/upstream_client.hpp"
#include "ferrovel/tls/server.hpp"

namespace ferrovel {

HttpsServer makeHttpsServer(HttpsServerSettings settings) {
  http::UpstreamSettings upstream;
  upstream.exchange_limit = settings.exchangeLimit;
  // Held by shared pointer, so every connection, and every copy of the returned function, uses
  // this one client.
  auto client = std::make_shared<http::UpstreamClient>(upstream);
  http::ServerSettings http1;
  http1.head_timeout = settings.headTimeout;
  // Read once here, so later changes to the environment don't reach a function already built.
  const http::Http2Settings http2 = http::Http2Settings::fromEnvironment();

  return [client, http1, http2, settings](std::unique_ptr<tls::TlsChannel> stream, std::string protocol,
                                          const Tunnel& tunnel, std::string targetHost, std::int64_t targetPort,
                                          http::ServeHooks hooks) {
    auto target = std::make_shared<http::proxy::ProxyTarget>();
    target->client = client;
    target->host = std::move(targetHost);
    target->port = targetPort;
    target->behindProxy = settings.behindProxy;
    target->tunnel = proxyTunnelOf(tunnel);
    target->settings.wrong_credentials_pause = settings.wrongCredentialsPause;

    // The originator must be read before the stream is moved from below.
    const auto& channel = stream->next_layer();
    http::ConnectionInfo info{http::joinHostPort(channel.originator(), std::to_string(channel.originator_port())),
                              true};
    auto handler = http::proxy::proxyHandler(std::move(target));
    // The stream runs on the channel's own strand.
    if (protocol == "h2") {
      http::serveHttp2(std::move(*stream), std::move(info), std::move(handler), http2, std::move(hooks));
    } else {
      http::serveHttp1(std::move(*stream), std::move(info), std::move(handler), http1, std::move(hooks));
    }
  };
}

}  // namespace ferrovel
