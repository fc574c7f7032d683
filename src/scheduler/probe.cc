/*
 * Probes a batch of nodes side by side, with one coroutine per node on an io_context that only the
 * calling thread runs. The coroutines share one absolute deadline and write to separate slots of a
 * vector sized beforehand, so no lock is needed. They refer to the caller's nodes and kind rather
 * than copying the nodes, which holds because io.run() returns only after the last of them has
 * ended.
 */
#include "scheduler/probe.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

#include "base/net.h"

namespace scheduler {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// Errors arrive as the first tuple element instead of as exceptions, so a failed write or read
// still reaches alarm.Disarm().
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The greeting offers "no authentication" and username/password, so that a
// node that demands a login answers with a method too; which method it picks
// does not matter: any answer of version 5 shows a working SOCKS5 server.
constexpr std::array<uint8_t, 4> kGreeting{5, 2, 0, 2};

asio::awaitable<base::Status> ProbeOne(const models::Node& node, ProbeKind kind, Clock::time_point deadline) {
  // Dialing and greeting draw on the same allowance: of a 3 s time-out, a dial that takes 2 s
  // leaves 1 s for the greeting.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  auto dialed = co_await base::net::Dial(node.Host, node.Port, left);
  if (!dialed.ok()) co_return dialed.error();
  if (kind == ProbeKind::kConnect) co_return base::Ok();

  base::net::tcp::socket sock = std::move(dialed).value();
  const std::string what = "socks5 greeting to " + base::net::JoinHostPort(node.Host, node.Port) + ": ";
  bool timedOut = false;
  base::net::Alarm alarm(sock.get_executor());
  // Closing the socket makes the pending write or read complete with an error; timedOut then tells
  // this apart from a failure of the peer.
  alarm.Arm(deadline, [&sock, &timedOut] {
    timedOut = true;
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kGreeting), kAwait);
  (void)wn;
  std::array<uint8_t, 2> reply{};
  boost::system::error_code ec = wec;
  if (!ec) {
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(reply), kAwait);
    (void)rn;
    ec = rec;
  }
  alarm.Disarm();
  if (ec) co_return base::Error::New(what + (timedOut ? "i/o timeout" : base::net::ErrorText(ec)));
  if (reply[0] != 5) co_return base::Error::New(what + "not a SOCKS5 answer");
  co_return base::Ok();
}

}  // namespace

std::vector<base::Status> ProbeNodes(const std::vector<models::Node>& nodes, ProbeKind kind,
                                     std::chrono::milliseconds timeout) {
  std::vector<base::Status> results(nodes.size());
  if (nodes.empty()) return results;
  asio::io_context io(1);
  const Clock::time_point deadline = Clock::now() + timeout;
  for (size_t i = 0; i < nodes.size(); ++i) {
    asio::co_spawn(io, ProbeOne(nodes[i], kind, deadline),
                   [&results, i](std::exception_ptr e, base::Status s) {
                     // An exception costs only its own node the result; the other probes go on.
                     results[i] = e ? base::Error::New("probe failed") : std::move(s);
                   });
  }
  io.run();
  return results;
}

}  // namespace scheduler
