// A real server on loopback and a small blocking HTTP/1.1 client for the tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace httptest {

// Runs a Server on its own io_context (two threads) and worker pool; a Router
// is served as a Router (its guards run before bodies are read).
class Harness {
 public:
  explicit Harness(http::RootHandler handler, http::ServerOptions opts = {},
                   std::string address = "127.0.0.1:0");
  explicit Harness(const http::Router& router, http::ServerOptions opts = {},
                   std::string address = "127.0.0.1:0");
  ~Harness();

  uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  // Shuts down (deadline `grace` from now) and returns what Start returned.
  base::Status Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  void Begin(std::unique_ptr<http::Server> server);

  boost::asio::io_context io_;
  // With QV_HTTP_CONTEXTS=N in the environment, the server accepts and serves on
  // N connection contexts of one thread each, as the service runs it.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> context_work_;
  boost::asio::thread_pool pool_{4};
  std::vector<std::thread> io_threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  std::optional<base::Status> start_result_;
  bool stopped_ = false;
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One client connection.
class Conn {
 public:
  // `source`, when given, is the local address to connect from (any of
  // 127.0.0.0/8 reaches a server on 127.0.0.1: another client address).
  explicit Conn(uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = "");
  void Send(const std::string& raw);
  // Reads one answer; `head` for an answer to HEAD (no body follows).
  Reply Read(bool head = false);
  // Reads raw bytes until `n` have arrived or the peer closes.
  std::string ReadRaw(size_t n);
  // True when the server has closed the connection (a read sees EOF or a reset).
  bool PeerClosed();
  // True when something (an answer or the close) has arrived within `wait`.
  bool Readable(std::chrono::milliseconds wait);
  // True when the server closes the connection within `wait` without sending
  // anything more (bytes already read by Read do not count).
  bool ClosedWithin(std::chrono::milliseconds wait);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
  std::string buf_;
};

// One request on a fresh connection.
Reply Fetch(uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {},
            const std::string& body = "");

// Runs a shell command and returns its standard output.
std::string Run(const std::string& command);

}  // namespace httptest
