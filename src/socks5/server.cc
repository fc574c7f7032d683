#include "socks5/socks5.h"

#include <cstdio>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/net.h"
#include "base/offload.h"
#include "metrics/service.h"
#include "socks5/address.h"
#include "socks5/relay.h"
#include "upstream/wire.h"

namespace socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::net::Alarm;
using base::net::JoinHostPort;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using namespace upstream::wire;

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
// The login could not be judged because the service failed (the user lookup or
// the password check); already logged as the service's fault where it happened.
const base::Error ErrLoginFault = base::Error::New("login check failed");

// Permits taken without waiting: a counter that never goes below 0.
class Permits {
 public:
  explicit Permits(int64_t n) : n_(n < 0 ? 0 : n) {}
  bool TryAcquire() {
    int64_t v = n_.load();
    while (v > 0) {
      if (n_.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
  }
  void Release() { n_.fetch_add(1); }

 private:
  std::atomic<int64_t> n_;
};

// One listening socket and the executor its accept loop runs on (a connection
// context, or a strand of the shared io_context), shared with the stop
// callback that closes it.
struct Listener {
  explicit Listener(asio::any_io_executor ex) : executor(std::move(ex)), acceptor(executor) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
};

// A host and port as the client asked for them, with the form the client used
// for the host, so the node is asked in the same form.
struct Address {
  std::string host;
  int64_t port = 0;
  upstream::AddrType type = upstream::AddrType::kDomain;
};

// A node that has opened the client's tunnel, and the first bytes of the tunnel
// that the node sent during the exchange.
struct Tunnel {
  Backend node;
  std::string early;
};

// What the greeting, the user check and the request established.
struct Request {
  std::string username;
  uint64_t userID = 0;
  Address target;
};

// The client side of a connection during the greeting, the user check and the
// request: every read and write fails with a time-out once the deadline passed.
struct ClientConn {
  tcp::socket& sock;
  Alarm& deadline;
  std::optional<Clock::time_point> deadlineAt;
  std::string local;  // "ip:port" of both ends, for error texts
  std::string remote;
  std::string remoteIP;  // the client's address without its port: the throttle's key

  // What the exchange has read from the client and not used yet: a message
  // is read with whatever the client sent after it, so that a client that
  // writes one message at a time costs one read per message. What is left
  // when the exchange is over is the tunnel's first data (Pending).
  // Made at the first read and let go once the exchange is over (Drop), so
  // that a relay holds no such buffer.
  std::unique_ptr<std::array<uint8_t, 512>> in{};
  size_t inBegin = 0, inEnd = 0;

  std::span<const uint8_t> Pending() const {
    if (!in) return {};
    return {in->data() + inBegin, inEnd - inBegin};
  }
  void Drop() {
    in.reset();
    inBegin = inEnd = 0;
  }

  // True when the client has closed or reset its end, seen without reading:
  // bytes it sent early (a pipelined request) count as still there.
  bool Gone() {
    if (inBegin < inEnd) return false;
    uint8_t b = 0;
    const ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  bool Expired() const { return deadlineAt && (deadline.fired() || Clock::now() >= *deadlineAt); }
  base::Error OpError(const char* op, const std::string& what) const {
    return base::Error::New(std::string(op) + " tcp " + local + "->" + remote + ": " + what);
  }

  asio::awaitable<base::Status> ReadExactly(uint8_t* p, size_t n) {
    if (Expired()) co_return OpError("read", "i/o timeout");
    if (!in) in = std::make_unique<std::array<uint8_t, 512>>();
    const size_t held = std::min(n, inEnd - inBegin);
    std::memcpy(p, in->data() + inBegin, held);
    inBegin += held;
    if (held == n) co_return base::Ok();
    // The buffer is empty now; a message of the exchange is at most 255 bytes.
    inBegin = inEnd = 0;
    const size_t need = n - held;
    auto [ec, got] =
        co_await asio::async_read(sock, asio::buffer(*in), asio::transfer_at_least(need), kAwait);
    inEnd = got;
    if (got >= need) {
      std::memcpy(p + held, in->data(), need);
      inBegin = need;
      co_return base::Ok();
    }
    if (Expired()) co_return OpError("read", "i/o timeout");
    if (ec == asio::error::eof) co_return held + got == 0 ? ErrEOF : ErrUnexpectedEOF;
    co_return OpError("read", base::net::ErrorText(ec));
  }

  // The outcome is not reported: a failed write shows in the next read.
  asio::awaitable<void> Write(const uint8_t* p, size_t n) {
    if (Expired()) co_return;
    co_await asio::async_write(sock, asio::buffer(p, n), kAwait);
  }
};

std::string EndpointText(const tcp::endpoint& ep, const boost::system::error_code& ec) {
  return ec ? std::string() : FormatEndpoint(ep);
}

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

struct Server::State {
  State(std::string host, int64_t port, int64_t maxConnections, std::chrono::nanoseconds timeout,
        std::shared_ptr<Authenticator> auth, std::shared_ptr<BackendSelector> selector,
        std::shared_ptr<base::Logger> logger, asio::io_context& io, asio::thread_pool& workers,
        UpstreamOptions upstream)
      : host_(std::move(host)),
        port_(port),
        maxConnections_(maxConnections),
        timeout_(timeout),
        auth_(std::move(auth)),
        selector_(std::move(selector)),
        logger_(std::move(logger)),
        // 0 or less is no limit, like a timeout of 0: permits that never run out.
        connSem_(maxConnections > 0 ? maxConnections : std::numeric_limits<int64_t>::max() / 2),
        upstream_(std::move(upstream)),
        failures_(upstream_.failLimit, upstream_.failPause),
        io_(io),
        workers_(workers) {}

  // One admitted client from its first byte to its release. The destructor is
  // the clean-up that runs on every way out of the handler, a destroyed
  // coroutine included: the backend is closed if one was opened, then the
  // client, then the permit goes back and the connection is uncounted.
  struct Connection {
    Connection(State& server, tcp::socket socket)
        : server(server), client(std::move(socket)), deadline(client.get_executor()), conn{client,
                                                                                           deadline,
                                                                                           std::nullopt,
                                                                                           {},
                                                                                           {},
                                                                                           {}} {
      boost::system::error_code ec;
      auto remoteEp = client.remote_endpoint(ec);
      conn.remote = EndpointText(remoteEp, ec);
      if (!ec) conn.remoteIP = remoteEp.address().to_string();
      auto localEp = client.local_endpoint(ec);
      conn.local = EndpointText(localEp, ec);
      std::lock_guard lock(server.connMutex_);
      ++server.connections_;
      metrics::Service().socks5Active.Add();
      metrics::Service().socks5Total.Add();
    }
    ~Connection() {
      boost::system::error_code ec;
      if (backend) backend->close(ec);
      client.close(ec);
      server.connSem_.Release();
      std::lock_guard lock(server.connMutex_);
      --server.connections_;
      metrics::Service().socks5Active.Sub();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    State& server;
    tcp::socket client;
    std::optional<tcp::socket> backend;
    Alarm deadline;
    ClientConn conn;
  };

  base::Status Start(std::stop_token accept, std::stop_token cut);
  int64_t connections() const {
    std::lock_guard lock(connMutex_);
    return connections_;
  }

  // Accepts until `accept` is stopped; the connections it starts end their
  // relays when `cut` is stopped.
  asio::awaitable<base::Status> acceptLoop(std::shared_ptr<Listener> l, std::stop_token accept,
                                           std::stop_token cut);
  // The driver of one connection: admit, negotiate under the deadline, choose
  // and dial a node, relay, release.
  asio::awaitable<void> handleConnection(std::stop_token ctx, tcp::socket client);
  asio::awaitable<std::optional<Request>> negotiate(Connection& c);
  asio::awaitable<std::optional<Tunnel>> chooseAndDial(const std::stop_token& ctx, Connection& c,
                                                       const Request& request);
  // One node: the dial, then the upstream exchange, both by `deadline`.
  asio::awaitable<base::Result<upstream::Reply>> openTunnel(Connection& c, const Backend& node,
                                                            const upstream::Target& target,
                                                            Clock::time_point deadline);
  asio::awaitable<void> release(const Backend& node, int64_t bytesIn, int64_t bytesOut);

  // `username` is set as soon as the client has sent it.
  asio::awaitable<base::Result<Request>> handshake(ClientConn& c, std::string& username);
  // The user check of a client that sent its name and password.
  asio::awaitable<base::Result<Request>> login(ClientConn& c, std::string username, std::string password);
  asio::awaitable<base::Result<Address>> readRequest(ClientConn& c);
  asio::awaitable<void> sendReply(ClientConn& c, uint8_t status, uint32_t ipv4, uint16_t port);
  asio::awaitable<std::pair<int64_t, int64_t>> relay(const std::stop_token& ctx, tcp::socket& client,
                                                     tcp::socket& backend, const Request& request);

  const std::string host_;
  const int64_t port_;
  const int64_t maxConnections_;
  const std::chrono::nanoseconds timeout_;
  // Every relay splices when it can make its pipes; the first that cannot says
  // so in the log, the others copy without a word.
  std::atomic<bool> copyTold_{false};
  const std::shared_ptr<Authenticator> auth_;
  const std::shared_ptr<BackendSelector> selector_;
  const std::shared_ptr<base::Logger> logger_;
  // Set before Start, read-only afterwards.
  std::shared_ptr<TrafficMeter> meter_;
  std::chrono::nanoseconds meterInterval_{0};
  std::shared_ptr<auth::LoginThrottle> throttle_;
  // Where accepted connections live, in turn; empty: strands of io_.
  std::vector<asio::io_context*> connContexts_;
  int64_t connections_ = 0;
  mutable std::mutex connMutex_;  // guards connections_
  Permits connSem_;
  const UpstreamOptions upstream_;
  NodeFailures failures_;

  asio::io_context& io_;
  asio::thread_pool& workers_;
  std::atomic<uint16_t> localPort_{0};
};

Server::Server(std::string host, int64_t port, int64_t maxConnections, std::chrono::nanoseconds timeout,
               std::shared_ptr<Authenticator> auth, std::shared_ptr<BackendSelector> selector,
               std::shared_ptr<base::Logger> logger, asio::io_context& io, asio::thread_pool& workers,
               UpstreamOptions upstream)
    : state_(std::make_unique<State>(std::move(host), port, maxConnections, timeout, std::move(auth),
                                     std::move(selector), std::move(logger), io, workers,
                                     std::move(upstream))) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string host, int64_t port, int64_t maxConnections,
                                  int64_t timeoutSeconds, std::shared_ptr<Authenticator> auth,
                                  std::shared_ptr<BackendSelector> selector,
                                  std::shared_ptr<base::Logger> logger, asio::io_context& io,
                                  asio::thread_pool& workers, UpstreamOptions upstream) {
  return std::make_unique<Server>(std::move(host), port, maxConnections, std::chrono::seconds(timeoutSeconds),
                                  std::move(auth), std::move(selector), std::move(logger), io, workers,
                                  std::move(upstream));
}

void NodeFailures::Failed(const std::string& nodeID, Clock::time_point now) {
  if (limit_ <= 0 || pause_ <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  Count& c = counts_[nodeID];
  // A node tried again after its pause and failing once more is still a node
  // whose last failLimit attempts failed: it pauses again at once.
  if (++c.failures >= limit_) {
    c.failures = limit_;
    c.pausedUntil = now + std::chrono::duration_cast<Clock::duration>(pause_);
  }
}

void NodeFailures::Succeeded(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  counts_.erase(nodeID);
}

std::vector<std::string> NodeFailures::Paused(Clock::time_point now) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : counts_) {
    if (c.pausedUntil > now) out.push_back(id);
  }
  return out;
}

base::Status Server::Start(std::stop_token ctx) {
  std::stop_token cut = ctx;
  return state_->Start(std::move(ctx), std::move(cut));
}
base::Status Server::Start(std::stop_token accept, std::stop_token cut) {
  return state_->Start(std::move(accept), std::move(cut));
}
void Server::SetTrafficMeter(std::shared_ptr<TrafficMeter> meter, std::chrono::nanoseconds interval) {
  state_->meter_ = std::move(meter);
  state_->meterInterval_ = interval;
}
void Server::SetLoginThrottle(std::shared_ptr<auth::LoginThrottle> throttle) {
  state_->throttle_ = std::move(throttle);
}

void Server::SetConnectionContexts(std::vector<asio::io_context*> contexts) {
  state_->connContexts_ = std::move(contexts);
}
uint16_t Server::local_port() const {
  return state_->localPort_.load();
}
int64_t Server::connections() const {
  return state_->connections();
}

base::Status Server::State::Start(std::stop_token ctx, std::stop_token cut) {
  // Writes to a peer that is gone must fail with EPIPE, not end the process
  // (splice(2) to a socket raises SIGPIPE).
  ::signal(SIGPIPE, SIG_IGN);

  const std::string addr = JoinHostPort(host_, port_);
  // With connection contexts every context accepts its own connections: one
  // listener each in a SO_REUSEPORT group, so a connection begins on the
  // thread that serves it, with no hand-off between threads.
  std::vector<std::shared_ptr<Listener>> listeners;
  if (connContexts_.empty()) {
    listeners.push_back(std::make_shared<Listener>(asio::make_strand(io_)));
  } else {
    for (auto* ctx : connContexts_) listeners.push_back(std::make_shared<Listener>(ctx->get_executor()));
  }
  std::vector<tcp::acceptor*> acceptors;
  for (auto& l : listeners) acceptors.push_back(&l->acceptor);
  if (auto st = base::net::ListenShared(acceptors, host_, port_); !st.ok()) {
    return base::Error::Wrap("监听失败", st.error());
  }
  {
    boost::system::error_code ec;
    auto local = listeners.front()->acceptor.local_endpoint(ec);
    if (!ec) localPort_.store(local.port());
  }
  logger_->Info("SOCKS5 服务器启动", {{"addr", addr}, {"max_connections", maxConnections_}});

  // The first loop to end (stopped, or a fatal accept error) closes every
  // listener, so that the others end too; Start returns what the first said.
  auto closeAll = [listeners] {
    for (const auto& l : listeners) {
      asio::post(l->executor, [l] {
        boost::system::error_code ec;
        l->acceptor.close(ec);
      });
    }
  };
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
    std::optional<base::Status> first;
  };
  auto ends = std::make_shared<Ends>();
  ends->left = listeners.size();
  for (auto& l : listeners) {
    asio::co_spawn(l->executor, acceptLoop(l, ctx, cut),
                   [ends, closeAll](std::exception_ptr e, base::Status st) {
                     if (e) st = base::Error::New("accept loop failed");
                     std::lock_guard lock(ends->mu);
                     if (!ends->first) {
                       ends->first = std::move(st);
                       closeAll();
                     }
                     if (--ends->left == 0) ends->cv.notify_all();
                   });
  }
  // A pending accept does not wait for one more client: stopping closes the listeners.
  std::stop_callback onStop(ctx, closeAll);
  std::unique_lock lock(ends->mu);
  ends->cv.wait(lock, [&] { return ends->left == 0; });
  return std::move(*ends->first);
}

asio::awaitable<base::Status> Server::State::acceptLoop(std::shared_ptr<Listener> l, std::stop_token ctx,
                                                        std::stop_token cut) {
  struct CloseOnExit {
    tcp::acceptor& acc;
    ~CloseOnExit() {
      boost::system::error_code ec;
      acc.close(ec);
    }
  } closeOnExit{l->acceptor};

  base::net::AcceptBackoff backoff(l->executor);
  for (;;) {
    if (ctx.stop_requested()) co_return ErrCanceled;
    // The accepted socket is made on the executor its connection will live on:
    // the listener's connection context, one io_context of one thread, so that
    // every read, write and timer of the connection resumes there and it needs
    // no strand; without such contexts, a strand of the shared io_context. No
    // temporaries inside co_await (g++ 12).
    asio::any_io_executor connEx = l->executor;
    if (connContexts_.empty()) connEx = asio::make_strand(io_);
    auto [ec, sock] = co_await l->acceptor.async_accept(connEx, kAwait);
    if (ec) {
      if (ctx.stop_requested()) co_return ErrCanceled;
      logger_->Error("接受连接失败", {base::Err(base::Error::New("accept tcp " + JoinHostPort(host_, port_) +
                                                                 ": " + base::net::ErrorText(ec)))});
      if (base::net::ClassifyAcceptError(ec) == base::net::AcceptFailure::kPause) co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    if (!connSem_.TryAcquire()) {
      logger_->Warn("达到最大连接数限制", {{"connections", connections()}});
      boost::system::error_code cec;
      sock.close(cec);
      continue;
    }
    // Small writes (the exchange's answers, a client's interactive bytes) go out
    // at once: Nagle's algorithm would hold one behind the peer's delayed ACK.
    boost::system::error_code nodelay;
    sock.set_option(tcp::no_delay(true), nodelay);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, handleConnection(cut, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::State::handleConnection(std::stop_token ctx, tcp::socket client) {
  Connection c(*this, std::move(client));
  auto request = co_await negotiate(c);
  if (!request) co_return;
  auto tunnel = co_await chooseAndDial(ctx, c, *request);
  if (!tunnel) co_return;
  co_await sendReply(c.conn, kRepSucceeded, 0, 0);
  // What the node sent with its answer is the tunnel's first data: it reaches
  // the client before anything the relay moves, and counts as delivered.
  int64_t earlyIn = 0;
  bool delivered = true;
  if (!tunnel->early.empty()) {
    auto [ec, sent] = co_await asio::async_write(c.client, asio::buffer(tunnel->early), kAwait);
    earlyIn = static_cast<int64_t>(sent);
    metrics::Service().bytesDown.Add(sent);
    delivered = !ec;
  }
  // What the client sent ahead of the reply (read with the exchange) goes to
  // the node first.
  int64_t earlyOut = 0;
  if (delivered && !c.conn.Pending().empty()) {
    auto pending = c.conn.Pending();
    auto [ec, sent] =
        co_await asio::async_write(*c.backend, asio::buffer(pending.data(), pending.size()), kAwait);
    earlyOut = static_cast<int64_t>(sent);
    metrics::Service().bytesUp.Add(sent);
    delivered = !ec;
  }
  c.conn.Drop();
  std::pair<int64_t, int64_t> relayed{0, 0};
  if (delivered) relayed = co_await relay(ctx, c.client, *c.backend, *request);
  const int64_t bytesIn = relayed.first + earlyIn;
  const int64_t bytesOut = relayed.second + earlyOut;
  co_await release(tunnel->node, bytesIn, bytesOut);
  logger_->Info("连接结束",
                {{"username", request->username}, {"bytes_in", bytesIn}, {"bytes_out", bytesOut}});
}

// The greeting, the user check and the request, all within `timeout` of the
// connection's start; nullopt (logged) when one fails.
asio::awaitable<std::optional<Request>> Server::State::negotiate(Connection& c) {
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    c.conn.deadlineAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
    tcp::socket& client = c.client;
    c.deadline.Arm(*c.conn.deadlineAt, [&client] {
      boost::system::error_code ec;
      client.cancel(ec);
    });
  }

  // What goes wrong here is the client's doing (a wrong password, another
  // protocol, a disconnect or a time-out) and is a warning without a stack
  // trace; the service's own faults were logged as errors where they happened.
  std::string tried;
  auto who = co_await handshake(c.conn, tried);
  if (!who.ok()) {
    if (!who.error().Is(ErrLoginFault)) {
      if (tried.empty()) {
        logger_->Warn("握手失败", {base::Err(who.error()), {"client", c.conn.remote}});
      } else {
        logger_->Warn("握手失败", {base::Err(who.error()), {"username", tried}, {"client", c.conn.remote}});
      }
    }
    co_return std::nullopt;
  }
  auto target = co_await readRequest(c.conn);
  if (!target.ok()) {
    logger_->Warn("读取请求失败",
                  {base::Err(target.error()), {"username", who->username}, {"client", c.conn.remote}});
    co_return std::nullopt;
  }
  // From here on the client has no deadline: the relay has its idle time-out.
  c.deadline.Disarm();
  c.conn.deadlineAt.reset();

  Request request = std::move(*who);
  request.target = std::move(*target);
  logger_->Info("连接请求", {{"username", request.username},
                             {"user_id", request.userID},
                             {"target", JoinHostPort(request.target.host, request.target.port)}});
  co_return request;
}

// A node for the target with the client's tunnel open, the connection to it in
// c.backend; nullopt when there is none, once the client has been told (the
// node's own code when it refused the target, else 0x04) and the failure logged.
// Nothing here reads the client's socket: bytes it sent early wait there for
// the relay.
asio::awaitable<std::optional<Tunnel>> Server::State::chooseAndDial(const std::stop_token& ctx, Connection& c,
                                                                    const Request& request) {
  const Address& target = request.target;
  const Client client{request.username, request.userID};
  const upstream::Target want{target.type, target.host, static_cast<uint16_t>(target.port)};
  std::vector<std::string> tried;
  for (int attempt = 0; attempt < kMaxNodesPerClient; ++attempt) {
    std::vector<std::string> exclude = failures_.Paused();
    for (const std::string& id : tried) {
      if (std::find(exclude.begin(), exclude.end(), id) == exclude.end()) exclude.push_back(id);
    }
    // From memory on this thread when the selector can; else on the workers.
    // The selection time includes the wait for a worker when the choice needs one.
    const auto began = std::chrono::steady_clock::now();
    std::optional<base::Result<Choice>> choice =
        selector_->SelectBackendForNow(client, target.host, target.port, exclude);
    if (!choice) {
      choice = co_await base::Offload(workers_, [&] {
        return selector_->SelectBackendFor(client, ctx, target.host, target.port, exclude);
      });
    }
    metrics::Service().selectionSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    base::Result<Choice>& picked = *choice;
    if (!picked.ok()) {
      logger_->Error("选择节点失败", {base::Err(picked.error())});
      break;
    }
    Backend node = std::move(picked->node);
    tried.push_back(node.nodeID);

    const auto deadline = timeout_ > std::chrono::nanoseconds::zero()
                              ? Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_)
                              : upstream::kNoDeadline;
    auto opened = co_await openTunnel(c, node, want, deadline);
    const std::string backend = JoinHostPort(node.host, node.port);
    if (!opened.ok()) {
      c.backend.reset();  // closes the node's socket
      logger_->Error("连接后端失败",
                     {base::Err(opened.error()), {"backend", backend}, {"node_id", node.nodeID}});
      // A request that cannot be put into the node's protocol fails alike on
      // every node, and says nothing about this one.
      if (opened.error().Is(upstream::ErrInvalidRequest)) break;
      metrics::Service().UpstreamFailed(node.nodeID);
      failures_.Failed(node.nodeID);
      continue;
    }
    failures_.Succeeded(node.nodeID);
    if (!opened->succeeded()) {
      logger_->Warn("节点拒绝连接目标", {{"node_id", node.nodeID},
                                         {"backend", backend},
                                         {"target", JoinHostPort(target.host, target.port)},
                                         {"reply", opened->answer}});
      co_await sendReply(c.conn, opened->code, 0, 0);
      co_return std::nullopt;
    }
    if (!picked->session.empty()) {
      // The session follows the node that worked, after a failover too.
      const Choice followed{node, picked->session};
      if (!selector_->BackendOpenedNow(client, followed)) {
        auto bound = co_await base::Offload(workers_, [&]() -> base::Status {
          selector_->BackendOpened(client, followed);
          return base::Ok();
        });
        (void)bound;
      }
    }
    co_return Tunnel{std::move(node), std::move(opened->early)};
  }
  co_await sendReply(c.conn, kRepHostUnreachable, 0, 0);
  co_return std::nullopt;
}

asio::awaitable<base::Result<upstream::Reply>> Server::State::openTunnel(Connection& c, const Backend& node,
                                                                         const upstream::Target& target,
                                                                         Clock::time_point deadline) {
  // Dial takes a span, the exchange the rest of the same deadline.
  const auto left =
      deadline == upstream::kNoDeadline
          ? std::chrono::nanoseconds::zero()
          : std::max(std::chrono::nanoseconds(1),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
  auto dialed = co_await base::net::Dial(node.host, node.port, left);
  if (!dialed.ok()) co_return dialed.error();
  c.backend.emplace(std::move(dialed).value());
  boost::system::error_code nodelay;
  c.backend->set_option(tcp::no_delay(true), nodelay);
  const upstream::Credentials& creds = upstream_.credentials;
  auto reply = co_await upstream::Open(*c.backend, upstream_.protocol, target, creds, deadline);
  co_return reply;
}

// Hands the relay's byte counts back with the node as the selector chose it,
// on this thread (ReleaseBackend does not block).
asio::awaitable<void> Server::State::release(const Backend& node, int64_t bytesIn, int64_t bytesOut) {
  // ReleaseBackend reports nothing; an exception from it changes nothing here.
  try {
    selector_->ReleaseBackend(node.host, node.port, bytesIn, bytesOut);
  } catch (...) {
  }
  co_return;
}

asio::awaitable<base::Result<Request>> Server::State::handshake(ClientConn& c, std::string& username) {
  std::array<uint8_t, 255> buf;
  uint8_t head[2];
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(head, 2));
  if (head[0] != kVersion) co_return ErrUnsupportedVersion;
  const size_t nmethods = head[1];
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(buf.data(), nmethods));
  bool offered = false;
  for (size_t i = 0; i < nmethods && !offered; ++i) offered = buf[i] == kMethodUserPass;
  if (!offered) {
    const uint8_t none[2] = {kVersion, kMethodNoneAcceptable};
    co_await c.Write(none, 2);
    co_return ErrNoAcceptableMethod;
  }
  const uint8_t chosen[2] = {kVersion, kMethodUserPass};
  co_await c.Write(chosen, 2);

  // Sub-negotiation: VER (not looked at), ULEN, UNAME, PLEN, PASSWD.
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(head, 2));
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(buf.data(), head[1]));
  username.assign(reinterpret_cast<const char*>(buf.data()), head[1]);
  uint8_t plen = 0;
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(&plen, 1));
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(buf.data(), plen));
  std::string password(reinterpret_cast<const char*>(buf.data()), plen);

  std::string name = username;
  auto verdict = co_await login(c, std::move(name), std::move(password));
  co_return verdict;
}

asio::awaitable<base::Result<Request>> Server::State::login(ClientConn& c, std::string username,
                                                            std::string password) {
  const uint8_t rejected[2] = {0x01, 0x01};
  const uint8_t accepted[2] = {0x01, 0x00};
  // An address that keeps failing waits before it is judged, on a timer of
  // this connection: no thread is held, and the wait ends at the deadline. It
  // also ends when the client closes: a flood of logins that close at once
  // from a throttled address would otherwise hold a connection, and its
  // permit, for every pause, until the port refuses everyone.
  bool paused = false;
  if (throttle_ && !c.remoteIP.empty()) {
    auto pause = std::chrono::duration_cast<Clock::duration>(throttle_->Delay(c.remoteIP));
    if (pause > Clock::duration::zero()) {
      paused = true;
      if (c.deadlineAt)
        pause = std::min(pause, std::max(Clock::duration::zero(), *c.deadlineAt - Clock::now()));
      asio::steady_timer timer(c.sock.get_executor(), pause);
      // Readable means the end of the stream or bytes sent ahead (then the
      // pause runs its course). The handler may run after this frame has
      // moved on, aborted: it touches nothing unless the wait succeeded while
      // the pause was still on.
      auto pausing = std::make_shared<bool>(true);
      c.sock.async_wait(tcp::socket::wait_read, [&c, &timer, pausing](boost::system::error_code ec) {
        if (!ec && *pausing && c.Gone()) timer.cancel();
      });
      auto [ec] = co_await timer.async_wait(kAwait);
      (void)ec;
      *pausing = false;
      boost::system::error_code ignored;
      c.sock.cancel(ignored);
    }
  }
  // Under a burst of logins a client may have gone (closed, or past its
  // deadline) before its turn: its answer could not be sent anyway, and the
  // lookup and bcrypt's time are better spent on clients that are still waiting.
  if (c.Expired() || c.Gone()) {
    if (paused) metrics::Service().LoginFailed(metrics::LoginFailure::kThrottled).Add();
    if (c.Expired()) co_return c.OpError("read", "i/o timeout");
    co_return ErrEOF;
  }

  // A row held in memory is answered on this thread; only a miss goes to the workers.
  std::optional<base::Result<Account>> row = auth_->FindNow(username);
  if (!row) row = co_await base::Offload(workers_, [&] { return auth_->Find(username); });
  base::Result<Account>& found = *row;
  if (!found.ok()) {
    // Not a wrong password: the client is refused all the same, but the log
    // says what failed, and the address is not counted against.
    logger_->Error("数据库不可用", {base::Err(found.error()), {"username", username}, {"client", c.remote}});
    metrics::Service().LoginFailed(metrics::LoginFailure::kDatabase).Add();
    co_await c.Write(rejected, 2);
    co_return ErrLoginFault;
  }
  const Account account = std::move(found).value();

  // A password that verified a moment ago is answered here, on the I/O thread.
  bool matched = account.known && auth_->Cached(username, account, password);
  if (!matched) {
    if (c.Expired()) co_return c.OpError("read", "i/o timeout");
    if (c.Gone()) co_return ErrEOF;
    asio::thread_pool* pool = auth_->VerifyPool();
    auto checked = co_await base::Offload(pool ? *pool : workers_, [&]() -> base::Result<bool> {
      // Waiting for a thread of the pool may have outlasted the client.
      if (c.deadlineAt && Clock::now() >= *c.deadlineAt) return false;
      return auth_->Check(username, account, password);
    });
    if (!checked.ok()) {
      logger_->Error("密码校验失败",
                     {base::Err(checked.error()), {"username", username}, {"client", c.remote}});
      metrics::Service().LoginFailed(metrics::LoginFailure::kDatabase).Add();
      co_await c.Write(rejected, 2);
      co_return ErrLoginFault;
    }
    if (c.Expired()) co_return c.OpError("read", "i/o timeout");
    matched = *checked;
  }
  if (!matched) {
    metrics::Service().LoginFailed(metrics::LoginFailure::kCredentials).Add();
    if (throttle_ && !c.remoteIP.empty()) throttle_->Failed(c.remoteIP);
    co_await c.Write(rejected, 2);
    co_return ErrAuthFailed;
  }
  // The right password of a known user: the address is no guesser, whatever
  // the user's state says next.
  if (throttle_ && !c.remoteIP.empty()) throttle_->Succeeded(c.remoteIP);
  if (account.admit && !account.admit()) {
    co_await c.Write(rejected, 2);
    co_return ErrAuthFailed;
  }
  metrics::Service().loginsOK.Add();
  co_await c.Write(accepted, 2);
  co_return Request{std::move(username), account.id, {}};
}

asio::awaitable<base::Result<Address>> Server::State::readRequest(ClientConn& c) {
  uint8_t head[4];  // VER CMD RSV ATYP
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(head, 4));
  if (head[0] != kVersion) co_return ErrUnsupportedVersion;
  if (head[1] != kCmdConnect) co_return ErrUnsupportedCommand;

  Address t;
  switch (head[3]) {
    case kAtypIPv4: {
      uint8_t a[4];
      QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(a, 4));
      t.host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
      t.type = upstream::AddrType::kIPv4;
      break;
    }
    case kAtypDomain: {
      uint8_t n = 0;
      QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(&n, 1));
      std::array<uint8_t, 255> name;
      QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(name.data(), n));
      t.host.assign(reinterpret_cast<const char*>(name.data()), n);
      break;
    }
    case kAtypIPv6: {
      std::array<uint8_t, 16> a;
      QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(a.data(), a.size()));
      t.host = FormatIPv6(a);
      t.type = upstream::AddrType::kIPv6;
      break;
    }
    default:
      co_return ErrUnsupportedAddrType;
  }
  uint8_t port[2];
  QV_CO_RETURN_IF_ERROR(co_await c.ReadExactly(port, 2));
  t.port = static_cast<int64_t>(port[0]) << 8 | port[1];
  co_return t;
}

asio::awaitable<void> Server::State::sendReply(ClientConn& c, uint8_t status, uint32_t ipv4, uint16_t port) {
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

asio::awaitable<std::pair<int64_t, int64_t>> Server::State::relay(const std::stop_token& ctx,
                                                                  tcp::socket& client, tcp::socket& backend,
                                                                  const Request& request) {
  detail::CopyNotice onCopy = [this](const std::string& why) {
    if (!copyTold_.exchange(true)) logger_->Warn("管道不可用，改为复制转发", {{"reason", why}});
  };
  if (!meter_) {
    auto counts = co_await detail::Relay(client, backend, timeout_, true, nullptr, onCopy);
    metrics::Service().bytesDown.Add(static_cast<uint64_t>(counts.bytesIn));
    metrics::Service().bytesUp.Add(static_cast<uint64_t>(counts.bytesOut));
    co_return std::pair{counts.bytesIn, counts.bytesOut};
  }
  TrafficMeter::Verdict verdict = TrafficMeter::Verdict::kWithin;
  detail::RelayMeter meter;
  meter.interval = meterInterval_;
  meter.stop = ctx;
  meter.report = [&](int64_t in, int64_t out) {
    // Counted as the meter hears them, so a long relay's bytes show while it runs.
    metrics::Service().bytesDown.Add(static_cast<uint64_t>(in));
    metrics::Service().bytesUp.Add(static_cast<uint64_t>(out));
    const TrafficMeter::Verdict v = meter_->Count(request.userID, out, in);
    // The last report of a relay comes after it ended and cuts nothing.
    if (v != TrafficMeter::Verdict::kWithin && verdict == TrafficMeter::Verdict::kWithin) verdict = v;
    return v == TrafficMeter::Verdict::kWithin;
  };
  auto counts = co_await detail::Relay(client, backend, timeout_, true, &meter, onCopy);
  if (counts.cut && verdict != TrafficMeter::Verdict::kWithin) {
    logger_->Warn(verdict == TrafficMeter::Verdict::kExpired ? "用户已过期" : "用户流量已用尽",
                  {{"username", request.username}, {"user_id", request.userID}});
  }
  co_return std::pair{counts.bytesIn, counts.bytesOut};
}

}  // namespace socks5
