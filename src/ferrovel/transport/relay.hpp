#pragma once

// The raw relay of forwarded connections to a tunnel's local target.
//
// A forwarded connection is relayed byte for byte to the target in both
// directions. The target host may carry the prefix "https://" (exactly these
// lower-case letters), which selects TLS towards the target with the
// certificate checked against the system's roots and the host name.
// Half-close: when the visitor's side ends, the upstream gets a FIN (or a TLS
// close-notify) and may still answer; when the upstream's side ends, the
// visitor's channel is closed at once.
// A relay also ends, closing both sides, when it is stopped from outside:
// by its tunnel session's teardown (RelaySettings::group), and when the
// target takes none of the visitor's bytes for
// RelaySettings::stalledTarget (a target that stopped reading: the visitor
// may be long gone without the tunnel server ever saying so). When the
// tunnel server closes the channel or the SSH connection is lost while the
// relay waits on the target, the relay ends once every byte the visitor
// sent has been written to the target, and the target's side is closed in
// order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ferrovel/ssh/session.hpp"
#include "ferrovel/transport/relay_group.hpp"

namespace ferrovel {

struct CertConfig;  // the certificate manager's configuration (client-side TLS)

// How a relay runs besides its target.
struct RelaySettings {
  // The relays of the tunnel session, whose teardown stops them; none: the
  // relay ends on its own only. A group that was stopped already refuses the
  // relay: the connection is closed at once.
  std::shared_ptr<RelayGroup> group;
  // A write to the target that takes no byte for this long ends the relay
  // (zero: no limit).
  std::chrono::nanoseconds stalledTarget = std::chrono::seconds(60);
};

// Serves one forwarded connection. Returns at once; the relay runs on the
// channel's strand. With tlsTermination on, the visitor's TLS is ended here
// first (client-side TLS termination).
void ProxyTcp(ssh::Channel conn, std::string host, std::int64_t port, bool tlsTermination,
              std::shared_ptr<CertConfig> certConfig, RelaySettings settings = {});

// Relays conn to host:port until both directions are done; done() runs when
// it is over (on the channel's strand). Errors are logged, one line each.
void handleTcpConnection(ssh::Channel conn, std::string host, std::int64_t port, std::function<void()> done = {},
                         RelaySettings settings = {});

// Dials host:port over TCP, trying each address the name resolves to in
// turn, on the calling coroutine's executor. Errors, as the relay logs them:
// "dial tcp: lookup HOST: reason", "dial tcp HOST:PORT: socket: reason" (no
// descriptor left, ...), "dial tcp HOST:PORT: connect: reason".
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> dialTcp(std::string host,
                                                                                         std::int64_t port);

// Relay buffer sizes: each direction starts small, grows while reads fill
// the whole buffer (bulk transfer), up to the maximum, and goes back to the
// initial size once a read brings a quarter of that or less.
struct RelayBuffers {
  std::size_t initial = 4 * 1024;
  std::size_t maximum = 256 * 1024;
};

}  // namespace ferrovel
