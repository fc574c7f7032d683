#include "repository/internal/table.h"

namespace repository::internal {
namespace {

std::string Join(const std::vector<std::string_view>& columns, std::string_view suffix = "") {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out.append(", ");
    out.append(columns[i]).append(suffix);
  }
  return out;
}

// On PostgreSQL a row written with an explicit id does not move the table's id
// sequence; move it past that id so that later inserts do not collide. Only
// ever forward: a sequence is not transactional, so its value may belong to an
// insert still open in another transaction (invisible to MAX(id)), and moving
// it back would hand that id out twice. The check and the move are two steps;
// a concurrent nextval can slip between them only by passing `id` itself, which
// collides with this row whatever the sequence does.
base::Status AdvanceIDSequence(db::Database& d, std::string_view table, uint64_t id) {
  if (d.dialect() != db::Dialect::kPostgres) return {};
  const std::string seq = "pg_get_serial_sequence('" + std::string(table) + "', 'id')";
  QV_RETURN_IF_ERROR(d.Query(
      "SELECT setval(" + seq + ", ?) WHERE ? > COALESCE(pg_sequence_last_value(" + seq + "::regclass), 0)",
      {id, id}));
  return {};
}

// The id, then the values: the bound values of an INSERT that names the id.
std::vector<db::Value> WithID(uint64_t id, const std::vector<db::Value>& values) {
  std::vector<db::Value> out;
  out.reserve(values.size() + 1);
  out.emplace_back(id);
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

}  // namespace

std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(i ? ", ?" : "?");
  return out;
}

base::Result<uint64_t> InsertRow(db::Database& d, std::string_view table,
                                 const std::vector<std::string_view>& columns,
                                 const std::vector<db::Value>& values, uint64_t id) {
  const std::string t(table);
  if (id == 0) {
    return d.Insert("INSERT INTO " + t + " (" + Join(columns) + ") VALUES (" + Marks(columns.size()) + ")",
                    values);
  }
  QV_RETURN_IF_ERROR(
      d.Exec("INSERT INTO " + t + " (id, " + Join(columns) + ") VALUES (" + Marks(columns.size() + 1) + ")",
             WithID(id, values)));
  QV_RETURN_IF_ERROR(AdvanceIDSequence(d, table, id));
  return id;
}

base::Result<db::ExecResult> UpdateWhere(db::Database& d, std::string_view table,
                                         const std::vector<std::string_view>& columns,
                                         std::vector<db::Value> values, std::string_view where,
                                         const std::vector<db::Value>& whereArgs) {
  std::string sql = "UPDATE " + std::string(table) + " SET " + Join(columns, " = ?") + " WHERE ";
  sql.append(where);
  values.insert(values.end(), whereArgs.begin(), whereArgs.end());
  return d.Exec(sql, values);
}

base::Result<db::Rows> UpdateReturning(db::Database& d, std::string_view table,
                                       const std::vector<std::string_view>& columns,
                                       std::vector<db::Value> values, std::string_view where,
                                       const std::vector<db::Value>& whereArgs, std::string_view returning) {
  std::string sql = "UPDATE " + std::string(table) + " SET " + Join(columns, " = ?") + " WHERE ";
  sql.append(where).append(" RETURNING ").append(returning);
  values.insert(values.end(), whereArgs.begin(), whereArgs.end());
  return d.Query(sql, values);
}

base::Status DeleteByID(db::Database& d, std::string_view table, uint64_t id) {
  QV_RETURN_IF_ERROR(d.Exec("DELETE FROM " + std::string(table) + " WHERE id = ?", {id}));
  return {};
}

}  // namespace repository::internal
