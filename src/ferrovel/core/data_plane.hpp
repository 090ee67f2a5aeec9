#pragma once

// The data plane's io_contexts and the threads that run them. Started on
// first use and kept for the life of the process.
//
// dataPlane(): one thread. Every SSH session runs its handlers here (libssh
// is driven on the session's strand), and so does everything stacked on a
// channel of a raw tunnel (the relay).
//
// streamPlane(): a few threads for what is stacked on the channels of the
// tunnels that end TLS ("client-tls", "client"): the TLS engine, HTTP/1.1,
// HTTP/2, the upstream exchanges. Each channel's strand lives here, so the
// handshakes, record crypto and HTTP work of many visitors run beside the
// session's SSH work instead of behind it. Each thread runs an io_context of
// its own; every call returns the next of them in turn, so the channels of a
// tunnel are spread over the threads. With no threads to spare (see
// streamPlaneThreads) it is the data plane itself.

#include <boost/asio/io_context.hpp>

namespace ferrovel {

boost::asio::io_context& dataPlane();

boost::asio::io_context& streamPlane();

// How many threads streamPlane() has: FERROVEL_STREAM_THREADS when set (0
// puts that work on the data plane's thread), else one less than the
// machine's processors, at most eight, and none with two processors or
// fewer.
int streamPlaneThreads();

}  // namespace ferrovel
