#pragma once

// The TLS client towards local targets named "https://host": peers verified
// against the system's trusted roots and the target's host name.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace ferrovel::tls {

// The client settings shared by every upstream connection: the library's
// defaults, peers verified against the system's trusted roots (SSL_CERT_FILE
// and SSL_CERT_DIR name them instead when set). Roots that cannot be loaded
// are simply missing: their peers then fail verification.
boost::asio::ssl::context& upstreamContext();

// Prepares a stream for the handshake with `host`: the server name sent
// (SNI) and the certificate checked against it.
void prepareUpstream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const std::string& host);

}  // namespace ferrovel::tls
