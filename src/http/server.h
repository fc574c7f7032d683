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
// close), a body of at most 16 MiB (else 413 and close), 3 minutes for a
// connection's next request header to arrive (idle keep-alive included), 5
// minutes to receive a body, 2 minutes for each write of an answer to make
// progress. A connection that breaks a limit is closed. A request that cannot
// be read (bad syntax, a malformed %-escape in the path) gets 400 "400 Bad
// Request" and the connection is closed.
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
  std::chrono::seconds header_timeout{180};
  std::chrono::seconds body_timeout{300};
  std::chrono::seconds write_timeout{120};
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
  Server(boost::asio::io_context& io, boost::asio::thread_pool& pool, std::string address,
         const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket without serving yet; Start calls it when needed.
  base::Status Listen();
  // Listens and serves; blocks until Shutdown begins, then returns
  // ErrServerClosed at once (Shutdown is the call that waits for requests in
  // flight). A listen failure (address in use, bad host, no permission) returns
  // at once with its error ("listen tcp 127.0.0.1:8080: bind: address already
  // in use", see base::net::Listen).
  base::Status Start();
  // Stops accepting (new connections are refused), closes idle connections, and
  // waits until the requests in flight have been answered or the deadline has
  // passed; connections still busy then are closed. Fails only on the deadline.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening, else 0.
  uint16_t port() const;

  // Everything the server and its connections share; defined in server.cc.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
