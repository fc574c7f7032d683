// Running blocking work off the I/O threads.
//
// The service runs its sockets on one io_context served by a few threads, and
// every blocking call (database statements, bcrypt) on one bounded
// boost::asio::thread_pool. `co_await Offload(pool, fn)` runs fn on the pool and
// resumes the calling coroutine on its own executor with fn's result; an
// exception thrown by fn is rethrown in the caller.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      pool, [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace base
