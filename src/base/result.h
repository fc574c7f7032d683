// Result<T>: a value or an Error. Result<void> (alias Status) is success or an Error.
// Success of Result<void> costs one empty optional.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace base

// Early returns on failure, in the manner of RETURN_IF_ERROR / ASSIGN_OR_RETURN:
//   QV_RETURN_IF_ERROR(tx.Exec(...));             // returns the Error of a failed Status/Result
//   QV_ASSIGN_OR_RETURN(auto rows, db.Query(...)); // declares and fills `rows`, or returns the Error
// The QV_CO_ forms do the same with co_return inside a coroutine. The expression
// is evaluated once, into a named local (never a temporary inside co_await).
#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

#define QV_RETURN_IF_ERROR(expr)                      \
  do {                                                \
    if (auto qv_status_ = (expr); !qv_status_.ok()) { \
      return qv_status_.error();                      \
    }                                                 \
  } while (false)

#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()

// In a coroutine: `expr` may itself be a co_await expression.
#define QV_CO_RETURN_IF_ERROR(expr)                     \
  do {                                                  \
    auto qv_status_ = (expr);                           \
    if (!qv_status_.ok()) co_return qv_status_.error(); \
  } while (false)

#define QV_CO_ASSIGN_OR_RETURN(lhs, expr) \
  QV_CO_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), lhs, expr)
#define QV_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) co_return tmp.error();              \
  lhs = std::move(tmp).value()
