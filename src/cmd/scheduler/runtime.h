// The threads of the service.
//
// - `io()`: one io_context run by one thread per core (at least two), for the
//   HTTP server, the SOCKS5 accept loop and everything else that does I/O. Its
//   handlers may run on any of its threads: what they share needs a strand.
// - `connectionContexts()`: one io_context per core (at least two), each run by
//   exactly one thread, for SOCKS5 connections. A connection placed on one lives
//   there from its handshake to its relay's end, so its reads, writes and timers
//   resume on the thread that started them, and it needs no strand.
// - `workers()`: one bounded pool for blocking work (database, bcrypt); results
//   come back to the awaiting coroutine's own executor.
//
// Thread-safety: the accessors may be called from any thread; construction
// starts every thread, destruction stops and joins them (blocks).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace cmd {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  const std::vector<boost::asio::io_context*>& connectionContexts() const { return connectionContexts_; }
  boost::asio::thread_pool& workers() { return workers_; }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  static unsigned IoThreads();
  static unsigned WorkerThreads();

  boost::asio::io_context io_;
  Guard guard_;
  std::vector<std::unique_ptr<boost::asio::io_context>> owned_;
  std::vector<boost::asio::io_context*> connectionContexts_;
  std::vector<Guard> connectionGuards_;
  boost::asio::thread_pool workers_;
  std::vector<std::thread> threads_;
};

}  // namespace cmd
