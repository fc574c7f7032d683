#include "db/lock.h"

namespace db {

AdvisoryLock::AdvisoryLock(std::shared_ptr<Database> db, int64_t key) : db_(std::move(db)), key_(key) {}

AdvisoryLock::~AdvisoryLock() {
  Release();
}

base::Result<bool> AdvisoryLock::Hold() {
  if (db_->dialect() != Dialect::kPostgres) return true;
  if (conn_) {
    auto alive = conn_->Query("SELECT 1");
    if (alive.ok()) return true;
    // The session is gone, and the lock with it (or it is useless to us while
    // the server does not answer): drop it and compete again.
    conn_.reset();
  }
  return TryTake();
}

base::Result<bool> AdvisoryLock::TryTake() {
  QV_ASSIGN_OR_RETURN(Database::Held c, db_->Hold());
  QV_ASSIGN_OR_RETURN(const Row r, c->QueryOne("SELECT pg_try_advisory_lock(?)", {key_}));
  if (!r.Bool(0)) return false;  // the connection goes back to the pool
  conn_ = std::move(c);
  return true;
}

void AdvisoryLock::Release() {
  if (!conn_) return;
  // A connection that broke took the lock with its session.
  if (conn_->Healthy()) (void)conn_->Query("SELECT pg_advisory_unlock(?)", {key_});
  conn_.reset();
}

}  // namespace db
