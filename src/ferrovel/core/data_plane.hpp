#pragma once

// The data plane's one io_context and the thread that runs it. Started on first
// use and kept for the life of the process: every SSH session, forwarded
// channel and relayed connection runs its handlers here, each object on a
// strand of its own.

#include <boost/asio/io_context.hpp>

namespace ferrovel {

boost::asio::io_context& dataPlane();

}  // namespace ferrovel
