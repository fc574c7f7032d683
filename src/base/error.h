// Error values: a text, an optional cause, and identity for sentinel errors.
//
// An Error is a cheap handle to an immutable record; copies share the record, so
// a sentinel declared once (`inline const Error ErrX = Error::New("...")`) can be
// recognised anywhere in a chain of wrapped errors with `Is`. Thread-safe to copy
// and read from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);
  // "prefix: cause text"; the cause stays attached (the "%w" of a message).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error whose text is `text`, keeping `cause` attached for `Is`.
  static Error WithCause(std::string text, const Error& cause);

  const std::string& text() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  // True when this error or any error in its chain of causes is `target` itself.
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace base
