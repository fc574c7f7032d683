#include "cmd/scheduler/runtime.h"

#include <algorithm>

#include "base/cores.h"

namespace cmd {

unsigned Runtime::IoThreads() {
  return std::max(2u, base::Cores());
}

// bcrypt keeps a core busy for tens of milliseconds and database calls wait on
// locks and the network, so the pool has more threads than cores; it is bounded
// so that a flood of logins queues instead of starting threads without end.
unsigned Runtime::WorkerThreads() {
  return std::max(8u, 4 * base::Cores());
}

Runtime::Runtime() : guard_(io_.get_executor()), workers_(WorkerThreads()) {
  const unsigned n = IoThreads();
  owned_.reserve(n);
  connectionContexts_.reserve(n);
  connectionGuards_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // One thread runs the context (handlers posted from that thread go to a
    // queue of its own), and every operation on a socket of the context starts
    // on that thread, so a socket's own lock is left out (UNSAFE_IO). Posts from
    // other threads (results of offloaded work, stop requests) and timers still
    // take the scheduler's and the reactor's locks.
    owned_.push_back(std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    connectionContexts_.push_back(owned_.back().get());
    connectionGuards_.emplace_back(owned_.back()->get_executor());
  }
  threads_.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  for (auto* ctx : connectionContexts_) threads_.emplace_back([ctx] { ctx->run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  for (auto& g : connectionGuards_) g.reset();
  io_.stop();
  for (auto* ctx : connectionContexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  workers_.join();
}

}  // namespace cmd
