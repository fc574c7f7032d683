#include "socks5/socks5.h"

#include <cstdio>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include "base/offload.h"
#include "socks5/address.h"
#include "socks5/relay.h"

namespace socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNone = 0xFF;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
constexpr uint8_t kRepSucceeded = 0x00;
constexpr uint8_t kRepHostUnreachable = 0x04;

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

// An errno text the way the system's error texts spell it: lower case first.
std::string ErrnoText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string HostPort(const std::string& host, int64_t port) {
  return host + ":" + std::to_string(port);
}

// Calls a function on the timer's executor at a point in time, unless disarmed
// first. The callback may run only while the Alarm exists.
class Alarm {
 public:
  explicit Alarm(const asio::any_io_executor& ex) : timer_(ex), st_(std::make_shared<State>()) {}
  ~Alarm() { Disarm(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void Arm(Clock::time_point at, std::function<void()> fn) {
    Disarm();
    st_->fired = false;
    st_->fn = std::move(fn);
    uint64_t gen = st_->gen;
    timer_.expires_at(at);
    timer_.async_wait([st = st_, gen](const boost::system::error_code& ec) {
      if (ec || st->gen != gen || !st->fn) return;
      st->fired = true;
      auto fn = std::move(st->fn);
      st->fn = nullptr;
      fn();
    });
  }
  void Disarm() {
    ++st_->gen;
    st_->fn = nullptr;
    timer_.cancel();
  }
  bool fired() const { return st_->fired; }

 private:
  struct State {
    uint64_t gen = 0;
    bool fired = false;
    std::function<void()> fn;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

}  // namespace

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // A relay holds two sockets and two splice pipes. With the privilege to do so
  // (root, CAP_SYS_RESOURCE) the hard limit itself is raised to the kernel's
  // ceiling, so that the configured connection limit is not cut short by a small
  // default hard limit; otherwise the soft limit goes up to the hard one.
  rlim_t ceiling = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1) ceiling = static_cast<rlim_t>(v);
    std::fclose(f);
  }
  if (ceiling > lim.rlim_max) {
    rlimit raised{ceiling, ceiling};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

bool Server::Permits::TryAcquire() {
  int64_t v = n_.load();
  while (v > 0) {
    if (n_.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

// The listening socket, shared with the stop callback that closes it.
struct Server::Listener {
  explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
};

// The client side of a connection during the greeting, the user check and the
// request: every read and write fails with a time-out once the deadline passed.
struct Server::ClientConn {
  tcp::socket& sock;
  Alarm& deadline;
  std::optional<Clock::time_point> deadlineAt;
  std::string local;  // "ip:port" of both ends, for error texts
  std::string remote;

  bool Expired() const { return deadlineAt && (deadline.fired() || Clock::now() >= *deadlineAt); }
  base::Error OpError(const char* op, const std::string& what) const {
    return base::Error::New(std::string(op) + " tcp " + local + "->" + remote + ": " + what);
  }

  asio::awaitable<base::Status> ReadExactly(uint8_t* p, size_t n) {
    if (Expired()) co_return OpError("read", "i/o timeout");
    if (n == 0) co_return base::Ok();
    auto [ec, got] = co_await asio::async_read(sock, asio::buffer(p, n), kAwait);
    if (!ec) co_return base::Ok();
    if (Expired()) co_return OpError("read", "i/o timeout");
    if (ec == asio::error::eof) co_return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    co_return OpError("read", ErrnoText(ec));
  }

  // The outcome is not reported: a failed write shows in the next read.
  asio::awaitable<void> Write(const uint8_t* p, size_t n) {
    if (Expired()) co_return;
    co_await asio::async_write(sock, asio::buffer(p, n), kAwait);
  }
};

Server::Server(std::string host, int64_t port, int64_t maxConnections, std::chrono::nanoseconds timeout,
               std::shared_ptr<Authenticator> auth, std::shared_ptr<BackendSelector> selector,
               std::shared_ptr<base::Logger> logger, asio::io_context& io, asio::thread_pool& workers)
    : host_(std::move(host)),
      port_(port),
      maxConnections_(maxConnections),
      timeout_(timeout),
      auth_(std::move(auth)),
      selector_(std::move(selector)),
      logger_(std::move(logger)),
      connSem_(maxConnections),
      io_(&io),
      workers_(&workers) {}

std::unique_ptr<Server> NewServer(std::string host, int64_t port, int64_t maxConnections,
                                  int64_t timeoutSeconds, std::shared_ptr<Authenticator> auth,
                                  std::shared_ptr<BackendSelector> selector,
                                  std::shared_ptr<base::Logger> logger, asio::io_context& io,
                                  asio::thread_pool& workers) {
  return std::make_unique<Server>(std::move(host), port, maxConnections, std::chrono::seconds(timeoutSeconds),
                                  std::move(auth), std::move(selector), std::move(logger), io, workers);
}

int64_t Server::connections() const {
  std::lock_guard lock(connMutex_);
  return connections_;
}

namespace {

// Opens, binds and listens. A wildcard host (empty or 0.0.0.0) is one IPv6
// socket that takes IPv4 clients too; an IPv6 host is written in brackets.
base::Status OpenListener(tcp::acceptor& acc, asio::io_context& io, const std::string& host, int64_t port,
                          const std::string& addr) {
  auto fail = [&](const std::string& what) { return base::Error::New("listen tcp " + addr + ": " + what); };
  if (port < 0 || port > 65535) return fail("invalid port");

  tcp::endpoint ep;
  bool wildcard = host.empty() || host == "0.0.0.0";
  if (wildcard) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  } else {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
      return fail("address " + addr + ": too many colons in address");
    }
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(name, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup " + name + ": " + (ec ? ErrnoText(ec) : "no such host"));
    ep = results.begin()->endpoint();
    for (const auto& r : results) {  // an IPv4 address first, when the name has one
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }

  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket: " + ErrnoText(ec));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt: " + ErrnoText(ec));
  if (wildcard) {
    acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt: " + ErrnoText(ec));
  }
  acc.bind(ep, ec);
  if (ec) return fail("bind: " + ErrnoText(ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ErrnoText(ec));
  return base::Ok();
}

}  // namespace

base::Status Server::Start(std::stop_token ctx) {
  // Writes to a peer that is gone must fail with EPIPE, not end the process
  // (splice(2) to a socket raises SIGPIPE).
  ::signal(SIGPIPE, SIG_IGN);
  {
    rlimit lim{};
    const uint64_t needed = static_cast<uint64_t>(std::max<int64_t>(maxConnections_, 0)) * 6 + 256;
    useSplice_ =
        getrlimit(RLIMIT_NOFILE, &lim) == 0 && (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= needed);
  }

  std::string addr = HostPort(host_, port_);
  auto l = std::make_shared<Listener>(*io_);
  if (auto st = OpenListener(l->acceptor, *io_, host_, port_, addr); !st.ok()) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
    return base::Error::Wrap("监听失败", st.error());
  }
  {
    boost::system::error_code ec;
    auto local = l->acceptor.local_endpoint(ec);
    if (!ec) localPort_.store(local.port());
  }
  logger_->Info("SOCKS5 服务器启动", {{"addr", addr}, {"max_connections", maxConnections_}});

  std::promise<base::Status> done;
  auto finished = done.get_future();
  asio::co_spawn(l->strand, acceptLoop(l, ctx), [&done](std::exception_ptr e, base::Status st) {
    if (e) st = base::Error::New("accept loop failed");
    done.set_value(std::move(st));
  });
  // A pending accept does not wait for one more client: stopping closes the listener.
  std::stop_callback onStop(ctx, [l] {
    asio::post(l->strand, [l] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
  });
  return finished.get();
}

asio::awaitable<base::Status> Server::acceptLoop(std::shared_ptr<Listener> l, std::stop_token ctx) {
  struct CloseOnExit {
    tcp::acceptor& acc;
    ~CloseOnExit() {
      boost::system::error_code ec;
      acc.close(ec);
    }
  } closeOnExit{l->acceptor};

  for (;;) {
    if (ctx.stop_requested()) co_return ErrCanceled;
    auto [ec, sock] = co_await l->acceptor.async_accept(asio::make_strand(*io_), kAwait);
    if (ec) {
      if (ctx.stop_requested()) co_return ErrCanceled;
      logger_->Error(
          "接受连接失败",
          {base::Err(base::Error::New("accept tcp " + HostPort(host_, port_) + ": " + ErrnoText(ec)))});
      // Out of descriptors or memory, the next accept fails the same way at once:
      // wait a moment for connections to end instead of spinning on the error.
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == boost::system::errc::not_enough_memory || ec == boost::system::errc::no_buffer_space) {
        asio::steady_timer pause(l->strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAwait);
      }
      continue;
    }
    if (!connSem_.TryAcquire()) {
      logger_->Warn("达到最大连接数限制", {{"connections", connections()}});
      boost::system::error_code cec;
      sock.close(cec);
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, handleConnection(ctx, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::handleConnection(std::stop_token ctx, tcp::socket client) {
  std::optional<tcp::socket> backend;
  // Runs on every way out, a destroyed coroutine included.
  struct Cleanup {
    Server& s;
    tcp::socket& client;
    std::optional<tcp::socket>& backend;
    ~Cleanup() {
      boost::system::error_code ec;
      if (backend) backend->close(ec);
      client.close(ec);
      s.connSem_.Release();
      std::lock_guard lock(s.connMutex_);
      --s.connections_;
    }
  } cleanup{*this, client, backend};
  {
    std::lock_guard lock(connMutex_);
    ++connections_;
  }

  boost::system::error_code ec;
  auto remoteEp = client.remote_endpoint(ec);
  std::string remote = ec ? std::string() : FormatEndpoint(remoteEp);
  auto localEp = client.local_endpoint(ec);
  std::string local = ec ? std::string() : FormatEndpoint(localEp);

  Alarm deadline(client.get_executor());
  ClientConn conn{client, deadline, std::nullopt, local, remote};
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    conn.deadlineAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
    deadline.Arm(*conn.deadlineAt, [&client] {
      boost::system::error_code cec;
      client.cancel(cec);
    });
  }

  auto who = co_await handshake(conn);
  if (!who.ok()) {
    logger_->Error("握手失败", {base::Err(who.error()), {"client", remote}});
    co_return;
  }
  auto target = co_await readRequest(conn);
  if (!target.ok()) {
    logger_->Error("读取请求失败", {base::Err(target.error())});
    co_return;
  }
  // From here on the client has no deadline: the relay has its idle time-out.
  deadline.Disarm();
  conn.deadlineAt.reset();

  logger_->Info("连接请求", {{"username", who->username},
                             {"user_id", who->userID},
                             {"target", HostPort(target->host, target->port)}});

  // Offload needs a default-constructible result, which Result is not.
  std::optional<base::Result<std::pair<std::string, int64_t>>> picked;
  try {
    picked = co_await base::Offload(*workers_, [&] {
      return std::optional(
          selector_->SelectBackend(ctx, target->host, target->port, std::vector<std::string>{}));
    });
  } catch (const std::exception& e) {
    picked = base::Error::New(e.what());
  }
  base::Result<std::pair<std::string, int64_t>>& node = *picked;
  if (!node.ok()) {
    logger_->Error("选择节点失败", {base::Err(node.error())});
    co_await sendReply(conn, kRepHostUnreachable, 0, 0);
    co_return;
  }
  const auto& [nodeHost, nodePort] = *node;

  auto dialed = co_await dialBackend(nodeHost, nodePort);
  if (!dialed.ok()) {
    logger_->Error("连接后端失败", {base::Err(dialed.error()), {"backend", HostPort(nodeHost, nodePort)}});
    co_await sendReply(conn, kRepHostUnreachable, 0, 0);
    co_return;
  }
  backend.emplace(std::move(dialed).value());

  co_await sendReply(conn, kRepSucceeded, 0, 0);
  auto [bytesIn, bytesOut] = co_await relay(client, *backend);

  try {
    co_await base::Offload(*workers_,
                           [&] { selector_->ReleaseBackend(nodeHost, nodePort, bytesIn, bytesOut); });
  } catch (const std::exception&) {
    // ReleaseBackend reports nothing; an exception from it changes nothing here.
  }
  logger_->Info("连接结束", {{"username", who->username}, {"bytes_in", bytesIn}, {"bytes_out", bytesOut}});
}

asio::awaitable<base::Result<Server::Identity>> Server::handshake(ClientConn& c) {
  std::array<uint8_t, 255> buf;
  uint8_t head[2];
  if (auto st = co_await c.ReadExactly(head, 2); !st.ok()) co_return st.error();
  if (head[0] != kVersion) co_return ErrUnsupportedVersion;
  const size_t nmethods = head[1];
  if (auto st = co_await c.ReadExactly(buf.data(), nmethods); !st.ok()) co_return st.error();
  bool offered = false;
  for (size_t i = 0; i < nmethods && !offered; ++i) offered = buf[i] == kMethodUserPass;
  if (!offered) {
    const uint8_t none[2] = {kVersion, kMethodNone};
    co_await c.Write(none, 2);
    co_return ErrNoAcceptableMethod;
  }
  const uint8_t chosen[2] = {kVersion, kMethodUserPass};
  co_await c.Write(chosen, 2);

  // Sub-negotiation: VER (not looked at), ULEN, UNAME, PLEN, PASSWD.
  if (auto st = co_await c.ReadExactly(head, 2); !st.ok()) co_return st.error();
  if (auto st = co_await c.ReadExactly(buf.data(), head[1]); !st.ok()) co_return st.error();
  std::string username(reinterpret_cast<const char*>(buf.data()), head[1]);
  uint8_t plen = 0;
  if (auto st = co_await c.ReadExactly(&plen, 1); !st.ok()) co_return st.error();
  if (auto st = co_await c.ReadExactly(buf.data(), plen); !st.ok()) co_return st.error();
  std::string password(reinterpret_cast<const char*>(buf.data()), plen);

  std::pair<uint64_t, bool> verdict{0, false};
  bool late = false;
  const std::optional<Clock::time_point> deadlineAt = c.deadlineAt;
  try {
    verdict = co_await base::Offload(*workers_, [&] {
      // Under a burst of logins the check may start only after the client's
      // deadline: then the answer could not be sent anyway, and bcrypt's time is
      // better spent on clients that are still waiting.
      if (deadlineAt && Clock::now() >= *deadlineAt) {
        late = true;
        return std::pair<uint64_t, bool>{0, false};
      }
      return auth_->Authenticate(username, password);
    });
  } catch (const std::exception&) {
    verdict = {0, false};
  }
  if (late) co_return c.OpError("read", "i/o timeout");
  if (!verdict.second) {
    const uint8_t rejected[2] = {0x01, 0x01};
    co_await c.Write(rejected, 2);
    co_return ErrAuthFailed;
  }
  const uint8_t accepted[2] = {0x01, 0x00};
  co_await c.Write(accepted, 2);
  co_return Identity{std::move(username), verdict.first};
}

asio::awaitable<base::Result<Server::Target>> Server::readRequest(ClientConn& c) {
  uint8_t head[4];  // VER CMD RSV ATYP
  if (auto st = co_await c.ReadExactly(head, 4); !st.ok()) co_return st.error();
  if (head[0] != kVersion) co_return ErrUnsupportedVersion;
  if (head[1] != kCmdConnect) co_return ErrUnsupportedCommand;

  Target t;
  switch (head[3]) {
    case kAtypIPv4: {
      uint8_t a[4];
      if (auto st = co_await c.ReadExactly(a, 4); !st.ok()) co_return st.error();
      t.host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
      break;
    }
    case kAtypDomain: {
      uint8_t n = 0;
      if (auto st = co_await c.ReadExactly(&n, 1); !st.ok()) co_return st.error();
      std::array<uint8_t, 255> name;
      if (auto st = co_await c.ReadExactly(name.data(), n); !st.ok()) co_return st.error();
      t.host.assign(reinterpret_cast<const char*>(name.data()), n);
      break;
    }
    case kAtypIPv6: {
      std::array<uint8_t, 16> a;
      if (auto st = co_await c.ReadExactly(a.data(), a.size()); !st.ok()) co_return st.error();
      t.host = FormatIPv6(a);
      break;
    }
    default:
      co_return ErrUnsupportedAddrType;
  }
  uint8_t port[2];
  if (auto st = co_await c.ReadExactly(port, 2); !st.ok()) co_return st.error();
  t.port = static_cast<int64_t>(port[0]) << 8 | port[1];
  co_return t;
}

asio::awaitable<void> Server::sendReply(ClientConn& c, uint8_t status, uint32_t ipv4, uint16_t port) {
  const uint8_t reply[10] = {kVersion,
                             status,
                             0x00,
                             kAtypIPv4,
                             static_cast<uint8_t>(ipv4 >> 24),
                             static_cast<uint8_t>(ipv4 >> 16),
                             static_cast<uint8_t>(ipv4 >> 8),
                             static_cast<uint8_t>(ipv4),
                             static_cast<uint8_t>(port >> 8),
                             static_cast<uint8_t>(port)};
  co_await c.Write(reply, sizeof reply);
}

// Resolves host (a name, an IPv4 or IPv6 literal, bracketed or not) and connects
// to the first address that answers, within timeout_ for the whole.
asio::awaitable<base::Result<tcp::socket>> Server::dialBackend(const std::string& host, int64_t port) {
  const std::string addr = HostPort(host, port);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  if (port < 0 || port > 65535) co_return base::Error::New("dial tcp " + addr + ": invalid port");
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  tcp::resolver resolver(ex);
  Alarm alarm(ex);
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    alarm.Arm(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_), [&] {
      resolver.cancel();
      boost::system::error_code ec;
      sock.close(ec);
    });
  }
  auto timedOut = [&] { return base::Error::New("dial tcp " + addr + ": i/o timeout"); };

  const std::string service = std::to_string(port);  // no temporaries inside co_await (g++ 12)
  auto [rec, results] = co_await resolver.async_resolve(name, service, kAwait);
  if (alarm.fired()) co_return timedOut();
  if (rec || results.empty()) {
    co_return base::Error::New("dial tcp: lookup " + name + ": " + (rec ? ErrnoText(rec) : "no such host"));
  }
  boost::system::error_code last;
  for (const auto& r : results) {
    boost::system::error_code ec;
    sock.close(ec);
    sock.open(r.endpoint().protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock.async_connect(r.endpoint(), kAwait);
    if (alarm.fired()) co_return timedOut();
    if (!cec) {
      alarm.Disarm();
      co_return std::move(sock);
    }
    last = cec;
  }
  co_return base::Error::New("dial tcp " + addr + ": connect: " + ErrnoText(last));
}

asio::awaitable<std::pair<int64_t, int64_t>> Server::relay(tcp::socket& client, tcp::socket& backend) {
  auto counts = co_await detail::Relay(client, backend, timeout_, useSplice_);
  co_return std::pair{counts.bytesIn, counts.bytesOut};
}

}  // namespace socks5
