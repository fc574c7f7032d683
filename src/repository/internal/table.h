// One list of columns per record: the SELECT list, the values bound for INSERT
// and UPDATE and the scan of a result row all come from it, so they agree by
// construction; the defaults an insert gives a record come from the schema
// (db/schema.h). Internal to the repository library.
//
// A Table is built once and only read afterwards: safe from any thread. The
// functions that run statements block on the database.
#pragma once

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "db/db.h"
#include "db/schema.h"

namespace repository::internal {

// ---- a field's value in and out of the database

inline db::Value ToValue(const std::string& v) {
  return v;
}
inline db::Value ToValue(int64_t v) {
  return v;
}
inline db::Value ToValue(uint64_t v) {
  return v;
}
inline db::Value ToValue(bool v) {
  return v;
}
inline db::Value ToValue(const base::Time& v) {
  return v;
}
template <class T>
db::Value ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : db::Value(db::Null{});
}

inline void FromCell(const db::Row& r, size_t i, std::string& out) {
  out = r.Text(i);
}
inline void FromCell(const db::Row& r, size_t i, int64_t& out) {
  out = r.Int(i);
}
inline void FromCell(const db::Row& r, size_t i, uint64_t& out) {
  out = r.Uint(i);
}
inline void FromCell(const db::Row& r, size_t i, bool& out) {
  out = r.Bool(i);
}
inline void FromCell(const db::Row& r, size_t i, base::Time& out) {
  out = r.Time(i);
}
inline void FromCell(const db::Row& r, size_t i, std::optional<uint64_t>& out) {
  out = r.OptUint(i);
}
inline void FromCell(const db::Row& r, size_t i, std::optional<base::Time>& out) {
  out = r.OptTime(i);
}

// An insert writes the column's default in place of an integer at 0 or an empty
// text; booleans and every other kind are written as given.
inline bool TakesDefault(const std::string& v) {
  return v.empty();
}
inline bool TakesDefault(int64_t v) {
  return v == 0;
}
template <class T>
bool TakesDefault(const T&) {
  return false;
}

// The field set to a default's value (db::DefaultValue: "active", "1080", "true").
inline void AssignDefault(std::string& out, const std::string& v) {
  out = v;
}
inline void AssignDefault(int64_t& out, const std::string& v) {
  std::from_chars(v.data(), v.data() + v.size(), out);
}
inline void AssignDefault(bool& out, const std::string& v) {
  out = v == "true";
}
template <class T>
void AssignDefault(T&, const std::string&) {}

// ---- columns and tables

// One column of a record other than its id.
template <class R>
struct Column {
  std::string_view name;
  db::Value (*value)(const R&);
  void (*scan)(const db::Row&, size_t, R&);
  bool (*takes_default)(const R&);
  void (*assign_default)(R&, const std::string&);
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// The column `name` over the field `Member`: Col<&models::User::Username>("username").
template <auto Member>
constexpr Column<typename MemberOf<decltype(Member)>::Record> Col(std::string_view name) {
  using R = typename MemberOf<decltype(Member)>::Record;
  return {name, [](const R& r) { return ToValue(r.*Member); },
          [](const db::Row& row, size_t i, R& r) { FromCell(row, i, r.*Member); },
          [](const R& r) { return TakesDefault(r.*Member); },
          [](R& r, const std::string& v) { AssignDefault(r.*Member, v); }};
}

// The columns of one table, in the table's order, with the record's `ID` apart:
// `id` is the key every write names and the first column of every SELECT.
template <class R>
class Table {
 public:
  Table(std::string name, std::vector<Column<R>> columns)
      : name_(std::move(name)), columns_(std::move(columns)) {
    list_ = "id";
    for (const auto& c : columns_) {
      const db::ColumnDef* def = db::FindColumn(name_, c.name);
      assert(def != nullptr && "a record's column that the schema does not define");
      defaults_.push_back(def != nullptr ? db::DefaultValue(*def) : std::string());
      names_.push_back(c.name);
      list_.append(", ").append(c.name);
    }
    select_ = "SELECT " + list_ + " FROM " + name_;
  }

  const std::string& name() const { return name_; }
  // "SELECT id, <columns> FROM <table>"
  const std::string& select() const { return select_; }
  // "id, <columns>": the list of select(), for a RETURNING clause.
  const std::string& list() const { return list_; }
  bool Has(std::string_view column) const {
    for (const auto& c : columns_) {
      if (c.name == column) return true;
    }
    return false;
  }
  // Every column but id, in table order.
  const std::vector<std::string_view>& names() const { return names_; }

  // The record's values for names().
  std::vector<db::Value> Values(const R& r) const {
    std::vector<db::Value> out;
    out.reserve(columns_.size());
    for (const auto& c : columns_) out.push_back(c.value(r));
    return out;
  }
  // The record's values for the named columns, in the order given.
  std::vector<db::Value> Values(const R& r, const std::vector<std::string_view>& columns) const {
    std::vector<db::Value> out;
    out.reserve(columns.size());
    for (std::string_view name : columns) out.push_back(columns_[Index(name)].value(r));
    return out;
  }

  // A row of select(): id first, then the columns.
  R Scan(const db::Row& row) const {
    R r;
    r.ID = row.Uint(0);
    for (size_t i = 0; i < columns_.size(); ++i) columns_[i].scan(row, i + 1, r);
    return r;
  }

  // Each integer at 0 and each empty text whose column has a default takes it.
  void ApplyInsertDefaults(R& r) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (!defaults_[i].empty() && columns_[i].takes_default(r)) columns_[i].assign_default(r, defaults_[i]);
    }
  }
  // The field of `column` set to its column's default, whatever it holds.
  void SetDefault(R& r, std::string_view column) const {
    const size_t i = Index(column);
    columns_[i].assign_default(r, defaults_[i]);
  }

 private:
  size_t Index(std::string_view column) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name == column) return i;
    }
    throw std::logic_error("table " + name_ + " has no column " + std::string(column));
  }

  std::string name_;
  std::vector<Column<R>> columns_;
  std::vector<std::string> defaults_;  // db::DefaultValue of each column; empty: none
  std::vector<std::string_view> names_;
  std::string list_;
  std::string select_;
};

// ---- statements by table and column names
//
// Table and column names are the service's own, never outside input; every value
// is bound.

// "?, ?, ?" for n values.
std::string Marks(size_t n);

// INSERT of one row; a non-zero id is written as given, else the database
// assigns one. The row's id.
base::Result<uint64_t> InsertRow(db::Database& d, std::string_view table,
                                 const std::vector<std::string_view>& columns,
                                 const std::vector<db::Value>& values, uint64_t id);
// "UPDATE table SET c1 = ?, c2 = ? WHERE <where>" with the values, then whereArgs.
base::Result<db::ExecResult> UpdateWhere(db::Database& d, std::string_view table,
                                         const std::vector<std::string_view>& columns,
                                         std::vector<db::Value> values, std::string_view where,
                                         const std::vector<db::Value>& whereArgs);
// "UPDATE table SET c1 = ?, c2 = ? WHERE <where> RETURNING <returning>": the
// updated rows as they now stand.
base::Result<db::Rows> UpdateReturning(db::Database& d, std::string_view table,
                                       const std::vector<std::string_view>& columns,
                                       std::vector<db::Value> values, std::string_view where,
                                       const std::vector<db::Value>& whereArgs, std::string_view returning);
// DELETE of the row with that id; a missing row is no error.
base::Status DeleteByID(db::Database& d, std::string_view table, uint64_t id);

// ---- statements by record

// The time of a write goes into created_at and updated_at where the record has
// them and holds the zero time.
template <class R>
void StampInsert(R& r, const base::Time& now) {
  if constexpr (requires { r.CreatedAt; }) {
    if (r.CreatedAt.IsZero()) r.CreatedAt = now;
  }
  if constexpr (requires { r.UpdatedAt; }) {
    if (r.UpdatedAt.IsZero()) r.UpdatedAt = now;
  }
}
// An update always refreshes updated_at; created_at is filled when still zero.
template <class R>
void StampUpdate(R& r, const base::Time& now) {
  if constexpr (requires { r.UpdatedAt; }) r.UpdatedAt = now;
  if constexpr (requires { r.CreatedAt; }) {
    if (r.CreatedAt.IsZero()) r.CreatedAt = now;
  }
}

// Inserts the record with its timestamps and insert defaults; it takes its new id.
template <class R>
base::Status Insert(db::Database& d, const Table<R>& t, R& r) {
  StampInsert(r, base::Time::Now());
  t.ApplyInsertDefaults(r);
  QV_ASSIGN_OR_RETURN(r.ID, InsertRow(d, t.name(), t.names(), t.Values(r), r.ID));
  return {};
}

// The update of a record that a request changes: the named columns (and
// updated_at, always refreshed) of the row with the record's id, and only while
// that row exists and satisfies `extraWhere` (for users "deleted_at IS NULL").
// Every other column keeps what the row holds now, so writes of other columns
// in between (an agent's status, a concurrent disable) are not undone. Nothing is
// ever inserted: when no row matched, db::ErrNotFound. On success the record is
// the row as stored, read back by the same statement.
template <class R>
base::Status Patch(db::Database& d, const Table<R>& t, R& r, std::vector<std::string_view> columns,
                   std::string_view extraWhere = "") {
  if constexpr (requires { r.UpdatedAt; }) {
    r.UpdatedAt = base::Time::Now();
    if (std::find(columns.begin(), columns.end(), std::string_view("updated_at")) == columns.end())
      columns.emplace_back("updated_at");
  }
  std::vector<db::Value> values = t.Values(r, columns);
  if (columns.empty()) {
    // Nothing to write: the statement still tells whether the row is there.
    columns.emplace_back("id");
    values.emplace_back(r.ID);
  }
  std::string where(extraWhere);
  where.append(where.empty() ? "id = ?" : " AND id = ?");
  QV_ASSIGN_OR_RETURN(const db::Rows rows, UpdateReturning(d, t.name(), columns, std::move(values), where,
                                                           {db::Value(r.ID)}, t.list()));
  if (rows.rows.empty()) return db::ErrNotFound;
  r = t.Scan(rows.rows.front());
  return {};
}

// The first row of select() followed by `rest` ("WHERE id = ? LIMIT 1"); ErrNotFound when none.
template <class R>
base::Result<R> FindOne(db::Database& d, const Table<R>& t, std::string_view rest,
                        const std::vector<db::Value>& args) {
  QV_ASSIGN_OR_RETURN(const db::Row row, d.QueryOne(t.select() + " " + std::string(rest), args));
  return t.Scan(row);
}

// Every row of select() followed by `rest` (may be empty).
template <class R>
base::Result<std::vector<R>> FindAll(db::Database& d, const Table<R>& t, std::string_view rest = "",
                                     const std::vector<db::Value>& args = {}) {
  std::string sql = t.select();
  if (!rest.empty()) sql.append(" ").append(rest);
  QV_ASSIGN_OR_RETURN(const db::Rows rows, d.Query(sql, args));
  std::vector<R> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) out.push_back(t.Scan(row));
  return out;
}

}  // namespace repository::internal
