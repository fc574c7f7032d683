/*
 * Opens TCP listeners and dials TCP targets, with failures returned as Error texts. Both Listen
 * forms end in ListenOn, which parses the host, resolves a name if there is one and runs
 * OpenAndListen; the ListenShared forms do that for the first acceptor, then JoinGroup binds the
 * others to the address it got. Dial races the lookup and the connects against an Alarm whose
 * callback ends what they wait on. ClassifyAcceptError and AcceptBackoff serve an accept loop: the
 * first picks the reaction to a failure, the second spaces the retries.
 */
#include "base/net.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/coding.h"

namespace base::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation hand back its error code in a tuple; plain use_awaitable would throw
// it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool ValidPort(int64_t port) {
  return port >= 0 && port <= 65535;
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Opens `acc` on `ep` with SO_REUSEADDR (and IPV6_V6ONLY when given, and
// SO_REUSEPORT when `shared`), binds and listens: the failed step and its
// cause ("bind: address already in use"), or nothing.
std::optional<std::string> OpenAndListen(tcp::acceptor& acc, const tcp::endpoint& ep,
                                         std::optional<bool> v6only, bool shared) {
  // The options go before the bind, where the system looks at them, and each later one is tried
  // only while ec is clear, so the first failure is the one reported. On failure acc may stay
  // open; the callers close it.
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return "socket: " + ErrorText(ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && v6only) acc.set_option(asio::ip::v6_only(*v6only), ec);
  if (!ec && shared) acc.set_option(ReusePort(true), ec);
  if (ec) return "setsockopt: " + ErrorText(ec);
  acc.bind(ep, ec);
  if (ec) return "bind: " + ErrorText(ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + ErrorText(ec);
  return std::nullopt;
}

// Listens on `addr` (the text the errors name), given as host and port; with
// `shared`, SO_REUSEPORT is set before the bind.
Status ListenOn(tcp::acceptor& acc, const std::string& addr, std::string_view host, int64_t port,
                bool shared = false) {
  auto fail = [&](const std::string& what) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return Error::New("listen tcp " + addr + ": " + what);
  };
  // Checked before the cast to uint16_t below, which would turn 65536 into port 0.
  if (!ValidPort(port)) return fail("invalid port");
  auto parsed = ParseListenHost(host);
  if (!parsed.ok()) return fail("address " + addr + ": " + parsed.error().text());

  const auto service = static_cast<uint16_t>(port);
  tcp::endpoint ep;
  if (parsed->ip) {
    ep = tcp::endpoint(*parsed->ip, service);
  } else {
    boost::system::error_code ec;
    tcp::resolver resolver(acc.get_executor());
    auto results = resolver.resolve(parsed->name, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail("lookup " + parsed->name + ": " + (ec ? ErrorText(ec) : "no such host"));
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {  // an IPv4 address first, when the name has one
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }

  // nullopt leaves the socket's v6_only alone: the option belongs to IPv6 sockets and would fail
  // on an IPv4 one.
  const auto v6only = parsed->dual_stack ? std::optional<bool>(false) : std::nullopt;
  if (auto step = OpenAndListen(acc, ep, v6only, shared)) return fail(*step);
  return Ok();
}

// The acceptors after the first of a group join it on the first's address.
Status JoinGroup(const std::vector<tcp::acceptor*>& acceptors, const std::string& addr) {
  boost::system::error_code ec;
  // The first acceptor is bound already, so this gives its real port: if 0 was asked for and 40000
  // given, the others bind to 40000. Its v6_only is copied as well, so that the whole group takes
  // the same clients.
  const tcp::endpoint ep = acceptors.front()->local_endpoint(ec);
  asio::ip::v6_only v6only(true);
  if (!ec && ep.address().is_v6()) acceptors.front()->get_option(v6only, ec);
  auto fail = [&](const std::string& what) {
    boost::system::error_code ignored;
    for (auto* a : acceptors) a->close(ignored);
    return Error::New("listen tcp " + addr + ": " + what);
  };
  if (ec) return fail("getsockname: " + ErrorText(ec));
  const auto same = ep.address().is_v6() ? std::optional<bool>(v6only.value()) : std::nullopt;
  for (size_t i = 1; i < acceptors.size(); ++i) {
    if (auto step = OpenAndListen(*acceptors[i], ep, same, true)) return fail(*step);
  }
  return Ok();
}

}  // namespace

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port in address");
  std::string_view port = address.substr(colon + 1);
  // The length and digit tests come first so that stoul can neither throw nor overflow. "65536"
  // passes them and fails the range; "000080" fails by its length.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return Error::New("invalid port \"" + std::string(port) + "\"");
  }
  return HostPort{std::string(address.substr(0, colon)),
                  static_cast<uint16_t>(std::stoul(std::string(port)))};
}

Result<ListenHost> ParseListenHost(std::string_view host) {
  ListenHost out;
  if (host.empty() || host == "0.0.0.0") {
    out.dual_stack = true;
    out.ip = asio::ip::address_v6::any();
    return out;
  }
  boost::system::error_code ec;
  if (host.front() == '[') {
    if (host.back() != ']') return Error::New("missing ']' in address");
    auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return Error::New("invalid IPv6 address \"" + std::string(host) + "\"");
    out.dual_stack = a.is_unspecified();
    out.ip = a;
    return out;
  }
  if (host.find(':') != std::string_view::npos) return Error::New("too many colons in address");
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    out.ip = v4;
  } else {
    out.name = std::string(host);
  }
  return out;
}

std::optional<asio::ip::address> ParseIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(a);
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

Status Listen(tcp::acceptor& acceptor, std::string_view host, int64_t port) {
  return ListenOn(acceptor, JoinHostPort(host, port), host, port);
}

Status Listen(tcp::acceptor& acceptor, std::string_view address) {
  const std::string addr(address);
  auto split = SplitHostPort(address);
  if (!split.ok()) {
    // ListenOn is not reached, so the acceptor is closed here to leave it as the other failures
    // do.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error::New("listen tcp " + addr + ": address " + addr + ": " + split.error().text());
  }
  return ListenOn(acceptor, addr, split->host, split->port);
}

namespace {

Status ListenGroup(const std::vector<tcp::acceptor*>& acceptors, const std::string& addr,
                   std::string_view host, int64_t port) {
  if (acceptors.empty()) return Error::New("listen tcp " + addr + ": no acceptor");
  // A lone acceptor gets no SO_REUSEPORT, as it has no group to share the port with, and JoinGroup
  // then has nothing to bind.
  QV_RETURN_IF_ERROR(ListenOn(*acceptors.front(), addr, host, port, acceptors.size() > 1));
  return JoinGroup(acceptors, addr);
}

}  // namespace

Status ListenShared(const std::vector<tcp::acceptor*>& acceptors, std::string_view host, int64_t port) {
  return ListenGroup(acceptors, JoinHostPort(host, port), host, port);
}

Status ListenShared(const std::vector<tcp::acceptor*>& acceptors, std::string_view address) {
  const std::string addr(address);
  auto split = SplitHostPort(address);
  if (!split.ok())
    return Error::New("listen tcp " + addr + ": address " + addr + ": " + split.error().text());
  return ListenGroup(acceptors, addr, split->host, split->port);
}

AcceptFailure ClassifyAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
      ec == errc::not_enough_memory || ec == errc::no_buffer_space) {
    return AcceptFailure::kPause;
  }
  if (ec == errc::connection_aborted) return AcceptFailure::kRetry;
  return AcceptFailure::kFatal;
}

std::chrono::milliseconds AcceptBackoff::Next() {
  // Zero means no pause since the start or the last Reset. The pauses run 5, 10, 20 and on to 640,
  // then 1000, as 1280 is over kMost.
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMost);
  return delay_;
}

asio::awaitable<void> AcceptBackoff::Wait() {
  timer_.expires_after(Next());
  co_await timer_.async_wait(kAwait);
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  std::string s = ec.message();
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

void Alarm::Arm(Clock::time_point at, std::function<void()> fn) {
  // Disarm raises gen, so gen must be read after it. Cancelling the timer can't recall a handler
  // that is already queued with success; such a handler finds a different gen and does nothing. It
  // holds the state by shared_ptr, so it may even run after the Alarm is gone.
  Disarm();
  state_->fired = false;
  state_->fn = std::move(fn);
  uint64_t gen = state_->gen;
  timer_.expires_at(at);
  timer_.async_wait([st = state_, gen](const boost::system::error_code& ec) {
    if (ec || st->gen != gen || !st->fn) return;
    st->fired = true;
    // Moved out first, so that the callback may call Arm or Disarm without destroying the function
    // that is running.
    auto fn = std::move(st->fn);
    st->fn = nullptr;
    fn();
  });
}

void Alarm::Disarm() {
  // fired stays as it is and is cleared by Arm alone, so the outcome can still be read after a
  // Disarm.
  ++state_->gen;
  state_->fn = nullptr;
  timer_.cancel();
}

asio::awaitable<Result<tcp::socket>> Dial(const std::string& host, int64_t port,
                                          std::chrono::nanoseconds timeout) {
  const std::string addr = JoinHostPort(host, port);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  if (!ValidPort(port)) co_return Error::New("dial tcp " + addr + ": invalid port");
  const auto service = static_cast<uint16_t>(port);

  tcp::resolver resolver(ex);
  // Declared after sock and resolver so that it is destroyed before them, since its callback uses
  // both by reference.
  Alarm alarm(ex);
  if (timeout > std::chrono::nanoseconds::zero()) {
    alarm.Arm(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), [&] {
      // Ending whichever step is pending makes its co_await return; fired() then tells the
      // time-out from a failure of the step's own.
      resolver.cancel();
      boost::system::error_code ec;
      sock.close(ec);
    });
  }
  auto timedOut = [&] { return Error::New("dial tcp " + addr + ": i/o timeout"); };

  std::vector<tcp::endpoint> endpoints;
  if (auto ip = ParseIPLiteral(host)) {
    endpoints.emplace_back(*ip, service);
  } else {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // No temporaries inside co_await (g++ 12).
    const std::string portText = std::to_string(port);
    auto [rec, results] = co_await resolver.async_resolve(name, portText, kAwait);
    if (alarm.fired()) co_return timedOut();
    if (rec || results.empty()) {
      co_return Error::New("dial tcp: lookup " + name + ": " + (rec ? ErrorText(rec) : "no such host"));
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    boost::system::error_code ec;
    // A failed connect leaves the socket unfit for another try, and the next address may be of the
    // other family, so each attempt starts with a newly opened one.
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock.async_connect(ep, kAwait);
    // Asked before cec: even a connect that succeeded is of no use once the alarm has closed the
    // socket.
    if (alarm.fired()) co_return timedOut();
    if (!cec) {
      alarm.Disarm();
      co_return std::move(sock);
    }
    last = cec;
  }
  co_return Error::New("dial tcp " + addr + ": connect: " + ErrorText(last));
}

}  // namespace base::net
