// Running blocking work off the I/O threads.
//
// The service runs its sockets on one io_context served by a few threads, and
// every blocking call (database statements, bcrypt) on one bounded
// boost::asio::thread_pool. `co_await Offload(pool, fn)` runs fn on the pool and
// resumes the calling coroutine on its own executor with fn's result; an
// exception thrown by fn is rethrown in the caller. fn's result type must be
// default-constructible (or void).
//
// g++ 12 destroys a temporary that has a destructor twice when it stands inside
// a co_await expression. A lambda whose captures have destructors (a shared_ptr,
// a string) must therefore be a named local, moved in:
//   auto work = [user, name] { ... };
//   co_await Offload(pool, std::move(work));
// Lambdas that capture only references and pointers may be written in place.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace base {

namespace detail {

template <class R>
struct OffloadSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct OffloadSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <class Fn>
auto Offload(boost::asio::thread_pool& pool, Fn&& fn) {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  using Signature = typename detail::OffloadSignature<R>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [&pool](auto handler, F work) {
        auto caller = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work), caller]() mutable {
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(caller,
                              [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            R result{};
            try {
              result = work();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(caller,
                              [handler = std::move(handler), error, result = std::move(result)]() mutable {
                                std::move(handler)(error, std::move(result));
                              });
          }
        });
      },
      boost::asio::use_awaitable, F(std::forward<Fn>(fn)));
}

}  // namespace base
