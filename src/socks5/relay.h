// The byte relay between a client and its backend node.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace socks5::detail {

struct RelayCounts {
  int64_t bytesIn = 0;   // backend to client, bytes delivered to the client
  int64_t bytesOut = 0;  // client to backend, bytes delivered to the backend
  bool cut = false;      // ended by the meter (its report refused, or its stop token)
};

// The counting of a running relay. `report` gets the bytes delivered since its
// last call (backend to client, client to backend): every `interval` while the
// relay runs (never when interval <= 0) and once more when it has ended, if any
// byte moved since. A false answer while the relay runs cuts it: both
// directions end as at the idle time-out. When `stop` is stopped the relay is
// cut the same way (from any thread), so that its last bytes are reported
// before the process ends. `report` runs on the relay's executor and must not block.
struct RelayMeter {
  std::chrono::nanoseconds interval{0};
  std::function<bool(int64_t bytesIn, int64_t bytesOut)> report;
  std::stop_token stop;
};

// Told why a direction copies instead of splicing ("pipe2: ..." when its pipe
// could not be made, "splice: ..." when the kernel refused the first splice),
// once per such direction, on the relay's thread, before it copies. Must not
// block, and must outlive the call (the relay holds a reference).
using CopyNotice = std::function<void(const std::string& why)>;

// Copies both directions at once until both have ended. A direction ends at the
// end of its source's stream or at an error; the socket it wrote to is then
// shut down for sending, so that side's peer sees the end too, and the other
// direction goes on to its own end. With idle > 0 both directions end once no
// byte has moved either way for idle. Each direction moves bytes with splice(2)
// through a pipe of its own whenever that pipe can be made; it copies where the
// pipe cannot be made or splice is refused (`onCopy` hears why), and when
// useSplice is false. The copy reads only once its source is readable, into a
// buffer of the thread, so a waiting relay holds no buffer; only bytes its
// destination would not take at once wait on the heap. Opens and closes nothing
// but the pipes. With a meter (which must outlive the call) the bytes are
// reported as they move.
//
// Both sockets must use the executor of the calling coroutine (its io_context's
// executor or one strand), and no other operation may run on them meanwhile.
boost::asio::awaitable<RelayCounts> Relay(boost::asio::ip::tcp::socket& client,
                                          boost::asio::ip::tcp::socket& backend,
                                          std::chrono::nanoseconds idle, bool useSplice = true,
                                          RelayMeter* meter = nullptr, const CopyNotice& onCopy = {});

}  // namespace socks5::detail
