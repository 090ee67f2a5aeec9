#pragma once

// The process-wide DNS server (dnsServer). Once installed, every name lookup
// of the process goes over UDP to that server on port 53 through c-ares, with
// a 10-second limit: the Asio dials (tunnel servers, targets, tuntls) through
// lookupHost / resolveAsync, and libcurl (control server, certificate
// authority) through the addresses handed to it (CURLOPT_RESOLVE). A server
// text that already holds a port ("host:port") forms an address with two
// ports, and every lookup fails. Without an installed server the system's
// resolver is used as before.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ferrovel::dns {

// Installs the server for the rest of the process.
void installDnsServer(const std::string& server, std::chrono::nanoseconds timeout = std::chrono::seconds(10));
// The installed server's address ("%s:53"); none when the system resolves.
std::optional<std::string> installedServer();

// The addresses of host through the installed server (an IP literal is
// itself). Errors read like Go's: "lookup HOST on SERVER:53: reason".
std::expected<std::vector<boost::asio::ip::address>, std::string> lookupHost(const std::string& host);

// Resolves host:port without blocking the caller: through the installed
// server (on one of a few lookup threads, shared by the process) or the
// system's resolver. The handler runs
// on ex with the endpoints or the error text.
void resolveAsync(boost::asio::any_io_executor ex, const std::string& host, std::uint16_t port,
                  std::function<void(std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>)> handler);

// The CURLOPT_RESOLVE entry ("host:port:addr,addr") for a URL's host when a
// server is installed; none when not needed (no server, an IP literal). The
// error when the lookup failed.
std::expected<std::optional<std::string>, std::string> curlResolveEntry(const std::string& url);

}  // namespace ferrovel::dns

namespace ferrovel {
using dns::installDnsServer;
}
