// The sticky sessions (table sticky_sessions): which node a user's session is
// bound to, and until when. Every instance on one database reads and writes
// the same rows, so a session keeps its node whichever instance a client reaches.
//
// StickySessionRepository holds the shared database handle and nothing else:
// every operation may be called from any number of threads at once. All calls block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "db/db.h"

namespace repository {

struct StickySession {
  uint64_t UserID = 0;
  std::string SessionID;
  std::string NodeID;     // the text node id
  int64_t ExpiresAt = 0;  // Unix milliseconds
};

class StickySessionRepository {
 public:
  explicit StickySessionRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  // The binding of the user's session that is still live at nowMs; nullopt
  // when there is none or it has expired.
  base::Result<std::optional<StickySession>> Find(uint64_t userID, const std::string& sessionID,
                                                  int64_t nowMs) const;
  // Binds the session to s.NodeID until s.ExpiresAt, in one statement, unless
  // another writer got there first: an existing live binding is replaced only
  // when it still names `expected` (the node this writer saw bound, "" for
  // none). True when the row now holds s.
  base::Result<bool> Bind(const StickySession& s, const std::string& expected, int64_t nowMs) const;
  // Removes the bindings expired at nowMs; how many.
  base::Result<int64_t> DeleteExpired(int64_t nowMs) const;

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace repository
