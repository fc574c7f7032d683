// The HTTP API of normal operation: health, install state, the management routes
// (administrator credentials required) and the agent routes.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "auth/login_throttle.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"
#include "db/db.h"
#include "http/message.h"
#include "repository/repository.h"
#include "scheduler/interfaces.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace auth {
class PasswordChecker;
}  // namespace auth

namespace http {
class Router;
class Server;
}  // namespace http

namespace cmd {

// What the management API shares with the SOCKS5 front's logins: the password
// checker (its credential cache, its bcrypt pool) and the throttle of failed
// logins per client address. An empty member: the API server makes its own.
struct Logins {
  std::shared_ptr<auth::PasswordChecker> passwords;
  std::shared_ptr<auth::LoginThrottle> throttle;
};

class APIServer {
 public:
  APIServer(std::shared_ptr<const config::Config> cfg, std::shared_ptr<repository::Repositories> repos,
            std::shared_ptr<db::Database> db, std::shared_ptr<base::Logger> logger,
            boost::asio::io_context& io, boost::asio::thread_pool& workers,
            std::shared_ptr<scheduler::NodeCache> cache = nullptr, Logins logins = {});
  ~APIServer();

  // Registers the route table.
  void setupRoutes();
  // Listens on server.host:server.port and serves until Shutdown; then returns
  // the server-closed error (see IsServerClosed).
  base::Status Start();
  // Stops accepting, closes idle connections and waits for requests in flight
  // until they end or the deadline passes.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // The bound port once listening.
  uint16_t port() const;
  // Before Start: the I/O threads that accept and serve the API's connections
  // (see http::Server::SetConnectionContexts).
  void SetConnectionContexts(std::vector<boost::asio::io_context*> contexts);

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<repository::Repositories> repos_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<scheduler::NodeCache> cache_;
  Logins logins_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

// Fails only on an unknown server.mode, with a text that names it. The
// heartbeats store their figures in `cache`, the service's statistics cache;
// without one, the server makes a DatabaseNodeCache of its own over the
// repositories' node statistics.
base::Result<std::shared_ptr<APIServer>> NewAPIServer(
    std::shared_ptr<const config::Config> cfg, std::shared_ptr<repository::Repositories> repos,
    std::shared_ptr<db::Database> db, std::shared_ptr<base::Logger> logger, boost::asio::io_context& io,
    boost::asio::thread_pool& workers, std::shared_ptr<scheduler::NodeCache> cache = nullptr,
    Logins logins = {});

// The throttle of failed logins as server.login_fail_* set it (for the
// management API and the SOCKS5 front alike); a negative setting reads as 0.
auth::ThrottleOptions LoginThrottleOptions(const config::ServerConfig& s);

// The service's metrics in the Prometheus text format (GET /metrics).
http::Response ServeMetrics(const http::Request& req);

// True for the normal result of Start after Shutdown.
bool IsServerClosed(const base::Error& err);

}  // namespace cmd
