#include "repository/administrators.h"

#include "base/time.h"

namespace repository {

base::Result<bool> AdministratorRepository::Add(uint64_t userID) const {
  QV_ASSIGN_OR_RETURN(bool listed, Contains(userID));
  if (listed) return false;
  QV_RETURN_IF_ERROR(db_->Exec("INSERT INTO administrators (user_id, created_at) VALUES (?, ?)",
                               {userID, base::Time::Now()}));
  return true;
}

base::Result<bool> AdministratorRepository::Remove(uint64_t userID) const {
  QV_ASSIGN_OR_RETURN(db::ExecResult r, db_->Exec("DELETE FROM administrators WHERE user_id = ?", {userID}));
  return r.rows_affected > 0;
}

base::Result<bool> AdministratorRepository::Contains(uint64_t userID) const {
  // A count rather than a lookup: a user that is not listed is the common case
  // and not worth a line in the statement report.
  QV_ASSIGN_OR_RETURN(db::Row r,
                      db_->QueryOne("SELECT count(*) FROM administrators WHERE user_id = ?", {userID}));
  return r.Int(0) > 0;
}

base::Result<std::vector<std::string>> AdministratorRepository::Names() const {
  QV_ASSIGN_OR_RETURN(db::Rows rows,
                      db_->Query("SELECT u.username FROM administrators a JOIN users u ON u.id = a.user_id "
                                 "WHERE u.deleted_at IS NULL ORDER BY a.id"));
  std::vector<std::string> out;
  out.reserve(rows.rows.size());
  for (const db::Row& r : rows.rows) out.push_back(r.Text(0));
  return out;
}

}  // namespace repository
