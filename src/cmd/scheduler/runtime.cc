#include "cmd/scheduler/runtime.h"

#include <algorithm>

namespace cmd {

unsigned Runtime::IoThreads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

// bcrypt keeps a core busy for tens of milliseconds and database calls wait on
// locks and the network, so the pool has more threads than cores; it is bounded
// so that a flood of logins queues instead of starting threads without end.
unsigned Runtime::WorkerThreads() {
  return std::max(8u, 4 * std::thread::hardware_concurrency());
}

Runtime::Runtime() : guard_(io_.get_executor()), workers_(WorkerThreads()) {
  const unsigned n = IoThreads();
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  workers_.join();
}

}  // namespace cmd
