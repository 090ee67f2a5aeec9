/*
 * Finds a free loopback port by briefly listening on one the system picks, then releases it and
 * returns its number.
 */
#include "ferrovel/core/random_port.hpp"

#include "support/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ferrovel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<int, std::string> randomOpenPort() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  // Port 0 asks the system to choose, so the real number exists only after bind and is read before
  // close.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + support::lower_first(ec.message()));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(support::lower_first(ec.message()));
  acceptor.close(ec);
  return local.port();
}

}  // namespace ferrovel
