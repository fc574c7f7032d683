// TCP helpers shared by the SOCKS5 front, the HTTP server and the dialing of
// backend nodes: host and address texts, opening a listener, what to do after a
// failed accept, and connecting with a time-out.
//
// Host texts are taken as the configuration writes them ("%s:%d"): an IPv6
// listen host needs its brackets, and the wildcard (an empty host or 0.0.0.0,
// and [::]) is one IPv6 socket with v6_only off, so it takes IPv4 clients too.
//
// Thread-safety: the free functions keep no state and may be called from any
// thread. An Alarm and an AcceptBackoff belong to one coroutine (one strand).
// Blocking: Listen resolves a host name synchronously and so blocks for the
// lookup; Dial never blocks its thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::net {

using tcp = boost::asio::ip::tcp;

// The host, a colon and the port in decimal, as written: no brackets are added,
// so a bracketed host keeps its brackets and a bare IPv6 literal stays bare
// (the system's address texts are "%s:%d").
std::string JoinHostPort(std::string_view host, int64_t port);

// "host:port" split at its last colon. The host stays as written (brackets
// included); the port is decimal, 0 to 65535. Errors: "missing port in
// address", "invalid port \"x\"".
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);

// A listen host: the dual-stack wildcard, an IP literal, or a name to resolve.
struct ListenHost {
  bool dual_stack = false;                     // the wildcard: IPv6 any with v6_only off
  std::optional<boost::asio::ip::address> ip;  // set for the wildcard and IP literals
  std::string name;                            // set when ip is not
};
// "" and "0.0.0.0" are the wildcard; "[v6]" an IPv6 literal ("[::]" the
// wildcard too); a dotted quad an IPv4 literal; anything else without a colon a
// name. Errors: "missing ']' in address", "invalid IPv6 address \"[x]\"", and
// "too many colons in address" for a bare IPv6 literal.
Result<ListenHost> ParseListenHost(std::string_view host);

// The address of an IP literal as a dial target writes it: IPv4, or IPv6 bare
// or in brackets; nullopt for anything else (a name).
std::optional<boost::asio::ip::address> ParseIPLiteral(std::string_view host);

// Opens `acceptor` (closed on entry) on host:port: resolves a name (an IPv4
// address first when it has one), opens, sets SO_REUSEADDR (and v6_only off
// for the wildcard), binds and listens. On failure the acceptor is closed again
// and the error reads "listen tcp HOST:PORT: <step>: <cause>", e.g. "listen tcp
// 127.0.0.1:1080: bind: address already in use".
Status Listen(tcp::acceptor& acceptor, std::string_view host, int64_t port);
// The same for an address "host:port"; the error names the address as given.
Status Listen(tcp::acceptor& acceptor, std::string_view address);
// Listens with every acceptor (closed on entry) on one address, each a socket
// of its own in one SO_REUSEPORT group: the kernel hands each new connection to
// one of them, so that each can be served by a thread of its own without a
// hand-off. The first is opened as Listen opens it; the others bind to its
// address and port (the port it got when `port` is 0). Only a socket of the
// same effective user can join such a group. On failure every acceptor is
// closed again and the error reads as Listen's.
Status ListenShared(const std::vector<tcp::acceptor*>& acceptors, std::string_view host, int64_t port);
// The same for an address "host:port".
Status ListenShared(const std::vector<tcp::acceptor*>& acceptors, std::string_view address);

// What an accept loop does after a failed accept.
enum class AcceptFailure {
  // Out of descriptors, memory or buffers (EMFILE, ENFILE, ENOMEM, ENOBUFS): the
  // next accept would fail the same way at once, so wait for connections to end.
  kPause,
  // One client gave up before it was taken (ECONNABORTED): accept the next.
  kRetry,
  // The listener itself is gone or broken (closed, cancelled, EBADF, EINVAL...).
  kFatal,
};
AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec);

// The pauses after kPause failures: 5 ms, doubling up to 1 s, and back to 5 ms
// once an accept succeeds (Reset).
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMost{1000};

  explicit AcceptBackoff(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  // The next pause, counted as taken.
  std::chrono::milliseconds Next();
  // Waits for the next pause.
  boost::asio::awaitable<void> Wait();
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds delay_{0};
};

// The text of a socket or lookup error the way the system's error texts spell
// it: an errno's as base::ErrnoText gives it, others with their first letter in
// lower case ("connection refused", "host not found (authoritative)").
std::string ErrorText(const boost::system::error_code& ec);

// Calls a function on the executor at a point in time, unless disarmed first.
// The callback may run only while the Alarm exists; it runs on the executor
// given, so on a strand it never overlaps the coroutine that armed it.
class Alarm {
 public:
  explicit Alarm(const boost::asio::any_io_executor& ex) : timer_(ex), state_(std::make_shared<State>()) {}
  ~Alarm() { Disarm(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void Arm(std::chrono::steady_clock::time_point at, std::function<void()> fn);
  void Disarm();
  bool fired() const { return state_->fired; }

 private:
  struct State {
    uint64_t gen = 0;
    bool fired = false;
    std::function<void()> fn;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Connects to host:port on the calling coroutine's executor. An IP literal
// (IPv4, IPv6 bare or in brackets) is connected to as it stands, without a
// lookup; a name is resolved and its addresses tried in turn until one answers.
// With timeout > 0 the lookup and the connects together must end within it.
// Errors: "dial tcp HOST:PORT: invalid port", "dial tcp: lookup NAME: <cause>",
// "dial tcp HOST:PORT: i/o timeout", "dial tcp HOST:PORT: connect: <cause of
// the last address tried>".
//
// `host` is a reference (g++ 12 mishandles non-trivial arguments of a coroutine
// called inside co_await): it must outlive the awaited call.
boost::asio::awaitable<Result<tcp::socket>> Dial(const std::string& host, int64_t port,
                                                 std::chrono::nanoseconds timeout);

}  // namespace base::net
