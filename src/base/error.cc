/*
 * Stores each error as a shared immutable record that may hold another Error as its cause, so
 * wrapping builds a chain that Is walks from the outside in.
 */
#include "base/error.h"

#include <optional>

namespace base {

struct Error::Rep {
  std::string text;
  std::optional<Error> cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause}));
}

const std::string& Error::text() const {
  return rep_->text;
}

const Error* Error::cause() const {
  return rep_->cause ? &*rep_->cause : nullptr;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares record pointers, not texts: two errors made separately from the same text do not
    // match, while copies of one do.
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace base
