// The threads of the service: one io_context run by one thread per core (at least
// two) for every socket, and one bounded pool for blocking work (database, bcrypt).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace cmd {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }

 private:
  static unsigned IoThreads();
  static unsigned WorkerThreads();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool workers_;
  std::vector<std::thread> threads_;
};

}  // namespace cmd
