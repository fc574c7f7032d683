// Where the sticky-session bindings live: the database's sticky_sessions
// table, or Redis when it is enabled. StickySessions keeps its own view in
// front of either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "repository/sticky.h"

namespace cmd {

// The contract of repository::StickySessionRepository: Find gives the binding
// still live at nowMs; Bind is a compare-and-set (a live binding is replaced
// only when it names `expected` or s.NodeID already); DeleteExpired removes
// what has expired, where the store does not do that itself. Implementations
// are safe from any thread; calls block.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual base::Result<std::optional<repository::StickySession>> Find(uint64_t userID,
                                                                      const std::string& sessionID,
                                                                      int64_t nowMs) = 0;
  virtual base::Result<bool> Bind(const repository::StickySession& s, const std::string& expected,
                                  int64_t nowMs) = 0;
  virtual base::Result<int64_t> DeleteExpired(int64_t nowMs) = 0;
};

// The bindings in the database.
class DatabaseSessionStore : public SessionStore {
 public:
  explicit DatabaseSessionStore(repository::StickySessionRepository repo) : repo_(std::move(repo)) {}
  base::Result<std::optional<repository::StickySession>> Find(uint64_t userID, const std::string& sessionID,
                                                              int64_t nowMs) override {
    return repo_.Find(userID, sessionID, nowMs);
  }
  base::Result<bool> Bind(const repository::StickySession& s, const std::string& expected,
                          int64_t nowMs) override {
    return repo_.Bind(s, expected, nowMs);
  }
  base::Result<int64_t> DeleteExpired(int64_t nowMs) override { return repo_.DeleteExpired(nowMs); }

 private:
  repository::StickySessionRepository repo_;
};

}  // namespace cmd
