// The HTTP/1.1 server: one coroutine per connection on an io_context, each
// request's handler run on the worker pool.
//
// Handlers are plain synchronous functions; the server reads a whole request
// (header and body) before calling the handler and writes the whole answer
// after it returns. Connections are kept alive between requests unless the
// client asks otherwise. A HEAD request is answered with the headers of the
// handler's answer and no body.
//
// Limits (ServerOptions): a request header of at most 64 KiB (else 431 and
// close), a body of at most 16 MiB (else 413 and close), 30 seconds for a
// request's header to arrive whole (for a new connection counted from the
// accept, for a later request from its first byte), 3 minutes for a kept-alive
// connection to begin its next request, 5 minutes to receive a body, 2 minutes
// for each write of an answer to make progress. A connection that breaks a
// limit is closed. A request that cannot be read (bad syntax, a malformed
// %-escape in the path) gets 400 "400 Bad Request" and the connection is
// closed.
//
// Connection caps: at most max_connections connections at once (1024), and at
// most max_connections_per_ip from one client address (64; an IPv4 client of a
// dual-stack socket counts as its IPv4 address). A connection beyond the
// per-address cap is closed as soon as it is accepted, without an answer:
// under a flood an answer would be one more write per refused client. When the
// total cap is reached, the connection that has waited longest for a request
// header is closed instead, unanswered, and the newcomer is admitted; a
// connection waits from its accept until its first header is whole, and from
// the end of each answer until the next header is whole, so a kept-alive idle
// connection and one that trickles a header are evicted alike, the oldest
// wait first. Only when no connection waits for a header (all are reading
// bodies, in handlers or writing answers) is the newcomer closed at once. Slow
// clients therefore cannot lock out others by filling the cap.
//
// Guards: when the server serves a Router, a route's Guard (router.h) runs as
// soon as the request's header has arrived, before the body is read and before
// a "100 Continue" goes out. Its pause is waited out on a timer of the
// connection (no thread is held); a blocking check runs on the worker pool, an
// asynchronous one (Guard::start) on the connection's I/O thread, which then
// serves other connections until the verdict comes. A refusal
// is sent with "Connection: close" and the connection ends; the body is never
// read into memory (what the client still sends is discarded briefly, see
// linger_timeout, so that it reads the answer rather than a reset).
//
// A handler that throws is answered 500 (see Recovery) and the connection goes
// on serving. Thread-safety: Start, Listen, Shutdown and port() may be called
// from any thread; the io_context must be run by at least one other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace http {

class Router;

// What Start returns after Shutdown.
inline const base::Error ErrServerClosed = base::Error::New("http: server closed");

// The server's own handler: it may change the request (the router fills params).
using RootHandler = std::function<Response(Request&)>;

enum class Recovery {
  // 500 {"error": "服务器内部错误"} and a call of on_panic (normal operation).
  kJsonError,
  // 500 with an empty body and a notice with the stack on standard error (install mode).
  kEmptyBody,
};

struct ServerOptions {
  std::size_t header_limit = 64 * 1024;
  std::uint64_t body_limit = 16 * 1024 * 1024;
  // A request's whole header: from the accept for a connection's first request,
  // from its first byte for a later one.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // A kept-alive connection's wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(180);
  std::chrono::seconds body_timeout{300};
  std::chrono::seconds write_timeout{120};
  // Connections at once, and from one client address; 0 is no limit.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_ip = 64;
  // After a guard's refusal, how long and how many bytes of what the client
  // still sends are discarded before the socket is closed.
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(1);
  std::uint64_t linger_limit = 256 * 1024;
  Recovery recovery = Recovery::kJsonError;
  // Told of every handler that threw: the exception's text and the stack. Without
  // it, kJsonError writes a plain notice to standard error too.
  std::function<void(const std::string& what, const std::string& stack)> on_panic;
};

class Server {
 public:
  // `address` is "host:port" (format "%s:%d"): an empty host or 0.0.0.0 (and
  // [::]) listen on one IPv6 wildcard socket that takes IPv4 clients too; an
  // IPv6 host must be written in brackets; a host name is resolved. Port 0
  // picks a free port (see port()).
  Server(boost::asio::io_context& io, boost::asio::thread_pool& pool, std::string address,
         RootHandler handler, ServerOptions options = {});
  // Serves a Router (which must outlive the server), its guards included.
  Server(boost::asio::io_context& io, boost::asio::thread_pool& pool, std::string address,
         const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where connections live, before Listen: each context (run by one thread)
  // gets a listening socket of its own on the address, all in one SO_REUSEPORT
  // group, and serves the connections it accepts. Without contexts, one
  // listening socket and a strand of the io_context per connection.
  void SetConnectionContexts(std::vector<boost::asio::io_context*> contexts);
  // Binds the listening socket without serving yet; Start calls it when needed.
  base::Status Listen();
  // Listens and serves; blocks until Shutdown begins, then returns
  // ErrServerClosed at once (Shutdown is the call that waits for requests in
  // flight). A listen failure (address in use, bad host, no permission) returns
  // at once with its error ("listen tcp 127.0.0.1:8080: bind: address already
  // in use", see base::net::Listen).
  base::Status Start();
  // Stops accepting (new connections are refused), closes idle connections and
  // those waiting out a guard's pause (unanswered), and waits until the requests in flight have been answered
  // or the deadline has passed; connections still busy then are closed. Fails only on the deadline.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening, else 0.
  uint16_t port() const;

  // Everything the server and its connections share; defined in server.cc.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
