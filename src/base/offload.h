// Running blocking work off the I/O threads.
//
// The service runs its sockets on one io_context served by a few threads, and
// every blocking call (database statements, bcrypt) on one bounded
// boost::asio::thread_pool. `co_await Offload(pool, fn)` runs fn on the pool and
// resumes the calling coroutine on its own executor with fn's result.
//
// When fn returns a base::Result<T> (or a base::Status), an exception thrown by
// fn becomes that Result's error, with the exception's what() as its text, and
// nothing is rethrown; T need not be default-constructible. For every other
// result type an exception thrown by fn is rethrown in the caller, and the type
// must be default-constructible (or void).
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

#include "base/result.h"

namespace base {

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R, bool = IsResult<R>::value>
struct OffloadSignature {
  using type = void(std::exception_ptr, R);
};
// A Result carries its own failure: no exception travels beside it.
template <class R>
struct OffloadSignature<R, true> {
  using type = void(R);
};
template <>
struct OffloadSignature<void, false> {
  using type = void(std::exception_ptr);
};

// fn's Result, or an exception it threw as that Result's error.
template <class R, class F>
R CallCatching(F& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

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
          } else if constexpr (detail::IsResult<R>::value) {
            R result = detail::CallCatching<R>(work);
            boost::asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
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
