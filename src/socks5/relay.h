// The byte relay between a client and its backend node.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

namespace socks5::detail {

struct RelayCounts {
  int64_t bytesIn = 0;   // backend to client, bytes delivered to the client
  int64_t bytesOut = 0;  // client to backend, bytes delivered to the backend
};

// Copies both directions at once until both have ended. A direction ends at the
// end of its source's stream or at an error; the socket it wrote to is then
// shut down for sending, so that side's peer sees the end too, and the other
// direction goes on to its own end. With idle > 0 both directions end once no
// byte has moved either way for idle. Each direction moves bytes with splice(2)
// through a pipe of its own, or with a fixed buffer where splice is refused (or
// when useSplice is false). Opens and closes nothing but the pipes.
//
// Both sockets must use the executor of the calling coroutine (one strand), and
// no other operation may run on them meanwhile.
boost::asio::awaitable<RelayCounts> Relay(boost::asio::ip::tcp::socket& client,
                                          boost::asio::ip::tcp::socket& backend,
                                          std::chrono::nanoseconds idle, bool useSplice = true);

}  // namespace socks5::detail
