// AdvisoryLock: one PostgreSQL session-level advisory lock that several
// processes on one database compete for, so that one of them at a time does a
// piece of work (the health pass of a fleet).
//
// The lock lives on a connection of the pool that the holder keeps: it is
// released when the holder lets it go, when the process ends, or when the
// session dies (the server closes it, the network breaks), and any other
// process may then take it. On SQLite, where one process owns the file, the
// lock is always held.
//
// Not safe for concurrent use: one thread calls Hold and Release. Both block
// on the database.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "db/db.h"

namespace db {

class AdvisoryLock {
 public:
  // `key` names the lock within the database; it must differ from the migration's.
  AdvisoryLock(std::shared_ptr<Database> db, int64_t key);
  ~AdvisoryLock();  // releases a held lock
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  // Whether this process holds the lock after the call. While held, its
  // session is checked with one round trip; a session that broke lost the lock,
  // and the call tries once to take it again on a fresh connection. Without it,
  // one try (pg_try_advisory_lock, never waiting). An error means the database
  // could not be asked; the lock is then not held.
  base::Result<bool> Hold();
  // Lets the lock go (no-op when not held).
  void Release();
  bool held() const { return conn_ != nullptr; }

 private:
  base::Result<bool> TryTake();

  std::shared_ptr<Database> db_;
  const int64_t key_;
  Database::Held conn_;  // the session holding the lock; null when not held
};

}  // namespace db
