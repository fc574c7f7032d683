// Server: the SOCKS5 front (RFC 1928 with the username/password method of
// RFC 1929, CONNECT only).
//
// The server listens on one address, admits at most maxConnections clients at a
// time and serves each on a coroutine of its own: greeting and user check,
// request, choice of a backend node, a TCP connection to that node and the
// upstream exchange that asks the node for the client's target (in the node's
// protocol: SOCKS5, HTTP CONNECT, or nothing for raw forwarders), the reply,
// then the byte relay in both directions.
//
// Nodes are other people's proxies and fail. A node that cannot be dialled or
// does not complete the exchange is logged and counted, and another online node
// not yet tried for this client is chosen, up to kMaxNodesPerClient in all; only
// when every one failed does the client get its failure reply. A node that
// answers properly but refuses the target has done its job: the client gets the
// node's own reply code. A node whose last failLimit attempts all failed is left
// out of the selection for failPause (per process; a success clears its count).
//
// Runtime: the listener lives on the io_context given to NewServer, which other
// threads run, and so do connections unless SetConnectionContexts placed them;
// a login and a node choice are first asked of the *Now calls on the
// connection's own thread (answers from memory), and only when those cannot
// answer do Authenticator::Find and the BackendSelector calls run on the
// worker pool; Authenticator::Check runs on the authenticator's own pool, and a
// login whose client has gone (closed, or past its deadline) is dropped before
// that check. Time-outs: the greeting, the user check and the request must end
// within `timeout` of the connection's start; the dial and the upstream exchange
// with each node together have `timeout`; the relay ends once no byte has moved
// either way for `timeout`. A timeout of 0 (or less) means none of these
// time-outs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "auth/login_throttle.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "upstream/upstream.h"

namespace socks5 {

// A user as the login reads it: found or not, its stored bcrypt hash, and what
// decides, once the password has matched, whether the user may connect now.
struct Account {
  bool known = false;  // false: no user of that name (the password is still checked, against a dummy)
  uint64_t id = 0;
  std::string passwordHash;
  // Called (on an I/O thread: it must answer from memory) only after the
  // password matched: true lets the user in. Refusals (a disabled, expired or
  // exhausted user) are logged by the callee. Empty: no further condition.
  std::function<bool()> admit;
};

// The user check in three steps, so that each runs where it belongs: FindNow on
// the I/O thread, Find on the worker pool when FindNow cannot answer (it blocks
// on the database), Cached on the I/O thread (it must not block), Check on the
// pool that VerifyPool names (bcrypt). Called from many threads at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The account of `username`; an unknown name is an Account with known false.
  // An error is the service's own fault (the database failed), never a wrong
  // password.
  virtual base::Result<Account> Find(const std::string& username) = 0;
  // Find's answer from memory, without blocking; nullopt when only Find can
  // answer (the default).
  virtual std::optional<base::Result<Account>> FindNow(const std::string& username) {
    (void)username;
    return std::nullopt;
  }
  // True when the password is known to match without a slow check.
  virtual bool Cached(const std::string& username, const Account& account, const std::string& password) = 0;
  // Whether the password matches (false for an unknown user, after a check
  // that costs as much as a real one). May block for a long time.
  virtual bool Check(const std::string& username, const Account& account, const std::string& password) = 0;
  // The pool Check runs on; nullptr: the server's worker pool.
  virtual boost::asio::thread_pool* VerifyPool() { return nullptr; }
};

// A node chosen for a connection: its id, which names it in the log and in the
// exclusion list of the next choice, and where it listens.
struct Backend {
  std::string nodeID;
  std::string host;
  int64_t port = 0;

  bool operator==(const Backend&) const = default;
};

// Whom a connection serves: the user name exactly as the client sent it (with
// any targeting parameters) and the id the Authenticator gave.
struct Client {
  std::string username;
  uint64_t userID = 0;
};

// A node chosen for a client, and the client's sticky session that the choice
// followed ("" for none): once the tunnel through the node is open the session
// is bound to it (BackendOpened).
struct Choice {
  Backend node;
  std::string session;
};

// Picks the backend node of a connection and takes back its byte counts when it
// ends. Called from many threads at once. SelectBackend, SelectBackendFor and
// BackendOpened may block (they run on the worker pool); ReleaseBackend and the
// *Now calls run on the connection's I/O thread and must not.
class BackendSelector {
 public:
  virtual ~BackendSelector() = default;
  virtual void ReleaseBackend(const std::string& host, int64_t port, int64_t bytesIn, int64_t bytesOut) = 0;
  // One online node whose id is not in `exclude` (the nodes already tried for
  // this client and those paused after repeated failures), or an error when
  // none qualifies.
  virtual base::Result<Backend> SelectBackend(std::stop_token ctx, const std::string& targetHost,
                                              int64_t targetPort,
                                              const std::vector<std::string>& requiredServices,
                                              const std::vector<std::string>& exclude) = 0;
  // The node for this client: what its user name asks for and what its account
  // allows, otherwise as SelectBackend. The default asks nothing of the node.
  virtual base::Result<Choice> SelectBackendFor(const Client& client, std::stop_token ctx,
                                                const std::string& targetHost, int64_t targetPort,
                                                const std::vector<std::string>& exclude) {
    (void)client;
    QV_ASSIGN_OR_RETURN(Backend node, SelectBackend(ctx, targetHost, targetPort, {}, exclude));
    return Choice{std::move(node), {}};
  }
  // SelectBackendFor's answer from memory, without blocking; nullopt when only
  // SelectBackendFor can answer (the default).
  virtual std::optional<base::Result<Choice>> SelectBackendForNow(const Client& client,
                                                                  const std::string& targetHost,
                                                                  int64_t targetPort,
                                                                  const std::vector<std::string>& exclude) {
    (void)client;
    (void)targetHost;
    (void)targetPort;
    (void)exclude;
    return std::nullopt;
  }
  // The client's tunnel through the chosen node is open (called only for a
  // choice with a session). The default does nothing.
  virtual void BackendOpened(const Client& client, const Choice& choice) {
    (void)client;
    (void)choice;
  }
  // BackendOpened done from memory without blocking: true when nothing is left
  // for BackendOpened to do. The default leaves it all to BackendOpened.
  virtual bool BackendOpenedNow(const Client& client, const Choice& choice) {
    (void)client;
    (void)choice;
    return false;
  }
};

// How the front talks to its nodes.
struct UpstreamOptions {
  upstream::Protocol protocol = upstream::Protocol::kSocks5;
  // The service's own account on the nodes; no user name: no authentication.
  upstream::Credentials credentials;
  // A node whose last failLimit attempts failed is skipped for failPause. A
  // limit or a pause of 0 (or less) never skips a node.
  int64_t failLimit = 3;
  std::chrono::nanoseconds failPause = std::chrono::seconds(30);
};

// The most nodes tried for one client.
inline constexpr int kMaxNodesPerClient = 3;

// Consecutive failures per node and the pause that follows failLimit of them.
// Safe to call from many threads at once; never blocks beyond a short lock.
class NodeFailures {
 public:
  using Clock = std::chrono::steady_clock;
  NodeFailures(int64_t limit, std::chrono::nanoseconds pause) : limit_(limit), pause_(pause) {}
  // One more failed attempt; the failLimit-th in a row starts a pause.
  void Failed(const std::string& nodeID, Clock::time_point now = Clock::now());
  // A completed exchange: the node's count starts again from 0.
  void Succeeded(const std::string& nodeID);
  // The nodes whose pause has not ended at `now`.
  std::vector<std::string> Paused(Clock::time_point now = Clock::now());

 private:
  struct Count {
    int64_t failures = 0;
    Clock::time_point pausedUntil{};
  };
  const int64_t limit_;
  const std::chrono::nanoseconds pause_;
  std::mutex mu_;  // guards counts_
  std::map<std::string, Count> counts_;
};

// Counts the bytes of running relays per user and says whether the user may
// go on. Called on the I/O threads, many at a time: it must answer from memory
// and never block.
class TrafficMeter {
 public:
  enum class Verdict { kWithin, kExpired, kQuotaExhausted };
  virtual ~TrafficMeter() = default;
  // Bytes since the previous call for the same relay: up is client to node,
  // down node to client. Anything but kWithin ends the relay.
  virtual Verdict Count(uint64_t userID, int64_t bytesUp, int64_t bytesDown) = 0;
};

/// The greeting or the request does not start with version 5.
inline const base::Error ErrUnsupportedVersion = base::Error::New("unsupported SOCKS version");
/// The request's command is not CONNECT.
inline const base::Error ErrUnsupportedCommand = base::Error::New("unsupported command");
/// The request's address type is none of IPv4, domain name, IPv6.
inline const base::Error ErrUnsupportedAddrType = base::Error::New("unsupported address type");
/// The client offers no username/password method.
inline const base::Error ErrNoAcceptableMethod = base::Error::New("no acceptable authentication method");
/// The Authenticator rejected the user name and password.
inline const base::Error ErrAuthFailed = base::Error::New("authentication failed");
/// Start ended because its stop token was triggered.
inline const base::Error ErrCanceled = base::Error::New("context canceled");

// Raises the soft limit of open files to the hard limit: every relay holds two
// sockets and two pipes. Best effort: a limit that cannot be raised stays.
void RaiseFileLimit();

class Server {
 public:
  Server(std::string host, int64_t port, int64_t maxConnections, std::chrono::nanoseconds timeout,
         std::shared_ptr<Authenticator> auth, std::shared_ptr<BackendSelector> selector,
         std::shared_ptr<base::Logger> logger, boost::asio::io_context& io, boost::asio::thread_pool& workers,
         UpstreamOptions upstream);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener ("监听失败: ..." when it cannot) and accepts clients until
  // ctx is stopped, then closes the listener and returns ErrCanceled. Blocks the
  // calling thread throughout, so it must not run on a thread of the io_context,
  // which other threads must run. Connections being served when Start returns go
  // on to their own end. Call it once.
  base::Status Start(std::stop_token ctx);
  // As Start(ctx), with the two ends of a graceful stop apart: stopping
  // `accept` closes the listener (connections being served go on: their
  // handshakes, node choices and relays), stopping `cut` later ends running
  // relays as the one-token form does at once. Call one of the two, once.
  base::Status Start(std::stop_token accept, std::stop_token cut);

  // Every relay then reports its bytes to meter every `interval` (and at its
  // end), and is cut when the meter says the user may not go on; once Start's
  // stop token is stopped, running relays are cut and report their last bytes.
  // Without a meter nothing is counted and relays run on at shutdown. Call it
  // before Start.
  void SetTrafficMeter(std::shared_ptr<TrafficMeter> meter, std::chrono::nanoseconds interval);

  // Failed logins are then counted per client address (without its port), and
  // an address over the throttle's limit waits its pause, on a timer, before
  // its password is judged. Without a throttle nothing is paused. Call it
  // before Start.
  void SetLoginThrottle(std::shared_ptr<auth::LoginThrottle> throttle);
  // Accepted connections are then handed to these io_contexts in turn, each
  // living on its context's executor, without a strand: every one of them must
  // be run by exactly one thread. Without them each connection runs on a strand
  // of the io_context given to NewServer. Call it before Start.
  void SetConnectionContexts(std::vector<boost::asio::io_context*> contexts);

  // The port the listener is bound to once Start has opened it (useful with
  // port 0); 0 before.
  uint16_t local_port() const;
  // The number of connection handlers running.
  int64_t connections() const;

  // Everything the accept loop and the connections share; defined in server.cc.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// timeoutSeconds is a whole number of seconds. io and workers, and the server
// itself, must outlive every connection the server serves.
std::unique_ptr<Server> NewServer(std::string host, int64_t port, int64_t maxConnections,
                                  int64_t timeoutSeconds, std::shared_ptr<Authenticator> auth,
                                  std::shared_ptr<BackendSelector> selector,
                                  std::shared_ptr<base::Logger> logger, boost::asio::io_context& io,
                                  boost::asio::thread_pool& workers, UpstreamOptions upstream);

}  // namespace socks5
