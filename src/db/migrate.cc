// Migration: reads each table's schema back from the database and brings it to
// the definition in schema.cc without dropping anything.
#include <algorithm>
#include <cctype>

#include "base/coding.h"
#include "db/db.h"
#include "db/schema.h"

namespace db {
namespace {

struct LiveColumn {
  std::string name;
  std::string type;  // declared (SQLite) or format_type (PostgreSQL)
  bool not_null = false;
  std::optional<std::string> dflt;  // the default expression as the database prints it
  bool primary_key = false;
};

struct LiveIndex {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
  std::string sql;  // SQLite: the statement that made it (empty for automatic ones)
};

struct LiveTable {
  bool exists = false;
  std::string oid;  // PostgreSQL
  std::string sql;  // SQLite: CREATE TABLE text
  std::vector<LiveColumn> columns;
  std::vector<LiveIndex> indexes;
  std::vector<std::string> foreign_keys;  // names of the keys that match their definition

  const LiveColumn* Column(const std::string& name) const {
    for (const auto& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  const LiveIndex* Index(const std::string& name) const {
    for (const auto& i : indexes) {
      if (i.name == name) return &i;
    }
    return nullptr;
  }
  bool HasForeignKey(const std::string& name) const {
    return std::find(foreign_keys.begin(), foreign_keys.end(), name) != foreign_keys.end();
  }
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// A default expression in a comparable form: outer parentheses and PostgreSQL's
// casts ('x'::character varying) removed, "x" read as 'x', booleans as false/true.
std::string NormalizeDefault(std::string_view text, bool boolean) {
  std::string_view v = base::Trim(text, true);
  auto unwrap = [&v] {
    while (v.size() >= 2 && v.front() == '(' && v.back() == ')')
      v = base::Trim(v.substr(1, v.size() - 2), true);
  };
  unwrap();
  for (;;) {
    // Strip a trailing cast outside of quotes.
    size_t p = v.rfind("::");
    if (p == std::string_view::npos || v.find('\'', p) != std::string_view::npos) break;
    v = base::Trim(v.substr(0, p), true);
  }
  unwrap();
  std::string d(v);
  if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = "'" + d.substr(1, d.size() - 2) + "'";
  if (!d.empty() && d.front() != '\'') d = base::AsciiLower(d);
  if (boolean) {
    if (d == "0" || d == "'0'" || d == "'f'" || d == "'false'") d = "false";
    if (d == "1" || d == "'1'" || d == "'t'" || d == "'true'") d = "true";
  }
  return d;
}

// The type as format_type() prints it.
std::string PgCanonicalType(const std::string& type) {
  std::string t = base::AsciiLower(base::Trim(type, true));
  if (t == "bigserial" || t == "int8") return "bigint";
  if (t == "timestamptz") return "timestamp with time zone";
  if (t == "bool") return "boolean";
  if (t.starts_with("varchar")) return "character varying" + t.substr(7);
  return t;
}

std::string AlterType(Dialect dialect, const ColumnDef& c) {
  return c.kind == ColumnKind::kPrimaryKey && dialect == Dialect::kPostgres ? "bigint"
                                                                            : ColumnType(dialect, c);
}

struct ColumnDiff {
  bool type = false;
  bool not_null = false;
  bool dflt = false;
  bool any() const { return type || not_null || dflt; }
};

ColumnDiff Compare(Dialect dialect, const ColumnDef& want, const LiveColumn& have) {
  ColumnDiff d;
  if (dialect == Dialect::kSQLite) {
    d.type = base::AsciiLower(base::Trim(have.type, true)) != ColumnType(dialect, want);
  } else {
    d.type = base::AsciiLower(have.type) != PgCanonicalType(ColumnType(dialect, want));
  }
  if (want.kind == ColumnKind::kPrimaryKey) {
    // SQLite's rowid key reports no NOT NULL; bigserial's default is its sequence.
    if (dialect == Dialect::kSQLite && !have.primary_key) d.type = true;
    return d;
  }
  d.not_null = want.not_null != have.not_null;
  const bool boolean = want.kind == ColumnKind::kBool;
  const std::string want_default =
      want.default_value.empty() ? "" : NormalizeDefault(want.default_value, boolean);
  std::string have_default = have.dflt ? NormalizeDefault(*have.dflt, boolean) : "";
  if (have_default == "null") have_default.clear();
  d.dflt = want_default != have_default;
  return d;
}

// ---- reading the live schema ----

base::Result<LiveTable> ReadSQLite(Conn& c, const TableDef& t) {
  LiveTable lt;
  QV_ASSIGN_OR_RETURN(Rows tab,
                      c.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name}));
  if (tab.rows.empty()) return lt;
  lt.exists = true;
  lt.sql = tab.rows[0].Text(0);

  QV_ASSIGN_OR_RETURN(
      Rows cols,
      c.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {t.name}));
  for (const auto& r : cols.rows) {
    lt.columns.push_back({r.Text(0), r.Text(1), r.Int(2) != 0,
                          r.IsNull(3) ? std::nullopt : std::optional<std::string>(r.Text(3)), r.Int(4) != 0});
  }

  QV_ASSIGN_OR_RETURN(Rows idx,
                      c.Query("SELECT l.name, l.\"unique\", m.sql FROM pragma_index_list(?) AS l "
                              "LEFT JOIN sqlite_master AS m ON m.type = 'index' AND m.name = l.name",
                              {t.name}));
  for (const auto& r : idx.rows) {
    LiveIndex li{r.Text(0), r.Int(1) != 0, {}, r.Text(2)};
    QV_ASSIGN_OR_RETURN(Rows ic, c.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {li.name}));
    for (const auto& cr : ic.rows) li.columns.push_back(cr.Text(0));
    lt.indexes.push_back(std::move(li));
  }

  // PRAGMA foreign_key_list has no names: a key counts when the table's text
  // declares a constraint of that name and the list holds its column and target.
  QV_ASSIGN_OR_RETURN(
      Rows fks, c.Query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)", {t.name}));
  std::string flat;
  for (char ch : base::AsciiLower(lt.sql)) {
    if (ch == '"' || ch == '`' || ch == '[' || ch == ']') continue;
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!flat.empty() && flat.back() == ' ') continue;
      ch = ' ';
    }
    flat += ch;
  }
  for (const auto& fk : t.foreign_keys) {
    const bool named =
        flat.find("constraint " + base::AsciiLower(fk.name) + " foreign key") != std::string::npos;
    bool target = false;
    for (const auto& r : fks.rows) {
      if (r.Text(0) == fk.ref_table && r.Text(1) == fk.column &&
          (r.Text(2) == fk.ref_column || r.IsNull(2))) {
        target = true;
      }
    }
    if (named && target) lt.foreign_keys.push_back(fk.name);
  }
  return lt;
}

base::Result<LiveTable> ReadPostgres(Conn& c, const TableDef& t) {
  LiveTable lt;
  QV_ASSIGN_OR_RETURN(
      Rows tab, c.Query("SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                        "WHERE n.nspname = current_schema() AND c.relname = ? AND c.relkind IN ('r', 'p')",
                        {t.name}));
  if (tab.rows.empty()) return lt;
  lt.exists = true;
  lt.oid = tab.rows[0].Text(0);

  QV_ASSIGN_OR_RETURN(
      Rows cols,
      c.Query("SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, "
              "d.adrelid) "
              "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
              "WHERE a.attrelid = ?::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
              {lt.oid}));
  for (const auto& r : cols.rows) {
    lt.columns.push_back({r.Text(0), r.Text(1), r.Bool(2),
                          r.IsNull(3) ? std::nullopt : std::optional<std::string>(r.Text(3)), false});
  }

  QV_ASSIGN_OR_RETURN(
      Rows idx,
      c.Query(
          "SELECT ic.relname, ix.indisunique, ix.indisprimary, "
          "array_to_string(ARRAY(SELECT a.attname FROM unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) "
          "JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum ORDER BY k.ord), ',') "
          "FROM pg_index ix JOIN pg_class ic ON ic.oid = ix.indexrelid WHERE ix.indrelid = ?::oid",
          {lt.oid}));
  for (const auto& r : idx.rows) {
    LiveIndex li{r.Text(0), r.Bool(1), Split(r.Text(3), ','), ""};
    if (r.Bool(2)) {
      for (auto& col : lt.columns) {
        if (li.columns.size() == 1 && col.name == li.columns[0]) col.primary_key = true;
      }
    }
    lt.indexes.push_back(std::move(li));
  }

  QV_ASSIGN_OR_RETURN(
      Rows fks,
      c.Query("SELECT con.conname FROM pg_constraint con WHERE con.contype = 'f' AND con.conrelid = ?::oid",
              {lt.oid}));
  for (const auto& r : fks.rows) lt.foreign_keys.push_back(r.Text(0));
  return lt;
}

// ---- changing ----

base::Status Run(Conn& c, const std::string& sql) {
  QV_RETURN_IF_ERROR(c.Exec(sql));
  return {};
}

// Runs body in a transaction; inside one already open, body simply joins it.
base::Status InTransaction(Conn& c, const char* begin, const std::function<base::Status()>& body) {
  if (c.InTransaction()) return body();
  QV_RETURN_IF_ERROR(Run(c, begin));
  auto s = body();
  if (!s.ok()) {
    (void)c.Exec("ROLLBACK");
    return s;
  }
  return Run(c, "COMMIT");
}

// Creates the table's missing indexes and replaces those whose uniqueness or
// columns differ from the definition.
base::Status EnsureIndexes(Conn& c, const TableDef& t, const LiveTable& lt) {
  for (const auto& ix : t.indexes) {
    const LiveIndex* have = lt.Index(ix.name);
    if (have != nullptr && have->unique == ix.unique && have->columns == ix.columns) continue;
    if (have != nullptr) {
      QV_RETURN_IF_ERROR(Run(c, "DROP INDEX " + QuoteIdent(ix.name)));
    }
    QV_RETURN_IF_ERROR(Run(c, CreateIndexSQL(t, ix)));
  }
  return {};
}

base::Status CreateTable(Conn& c, Dialect dialect, const TableDef& t) {
  QV_RETURN_IF_ERROR(Run(c, CreateTableSQL(dialect, t)));
  for (const auto& ix : t.indexes) {
    QV_RETURN_IF_ERROR(Run(c, CreateIndexSQL(t, ix)));
  }
  return {};
}

bool ModelKnows(const TableDef& t, const std::string& column) {
  return std::any_of(t.columns.begin(), t.columns.end(),
                     [&](const ColumnDef& c) { return c.name == column; });
}

// SQLite can't change a column or add a foreign key in place: the table is
// made anew from the definition plus the columns the definition doesn't know,
// its rows copied over, and its other indexes made again, in one transaction.
base::Status RebuildSQLite(Conn& c, const TableDef& t, const LiveTable& lt) {
  const std::string tmp = t.name + "__migrate";
  return InTransaction(c, "BEGIN IMMEDIATE", [&]() -> base::Status {
    std::string create = CreateTableSQL(Dialect::kSQLite, t, tmp);
    std::string extra;
    for (const auto& col : lt.columns) {
      if (ModelKnows(t, col.name)) continue;
      extra += "," + QuoteIdent(col.name) + (col.type.empty() ? "" : " " + col.type);
      if (col.not_null) extra += " NOT NULL";
      if (col.dflt) extra += " DEFAULT " + *col.dflt;
    }
    // Extra columns go after the defined ones, before the table constraints.
    size_t insert_at = create.size() - 1;
    for (const auto& fk : t.foreign_keys) {
      size_t p = create.find(",CONSTRAINT " + QuoteIdent(fk.name));
      if (p != std::string::npos) insert_at = std::min(insert_at, p);
    }
    create.insert(insert_at, extra);

    std::string cols;
    for (const auto& col : lt.columns) {
      if (!cols.empty()) cols += ",";
      cols += QuoteIdent(col.name);
    }
    for (const std::string& sql :
         {"DROP TABLE IF EXISTS " + QuoteIdent(tmp), create,
          "INSERT INTO " + QuoteIdent(tmp) + " (" + cols + ") SELECT " + cols + " FROM " + QuoteIdent(t.name),
          "DROP TABLE " + QuoteIdent(t.name),
          "ALTER TABLE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(t.name)}) {
      QV_RETURN_IF_ERROR(Run(c, sql));
    }
    for (const auto& ix : lt.indexes) {
      const bool defined = std::any_of(t.indexes.begin(), t.indexes.end(),
                                       [&](const IndexDef& d) { return d.name == ix.name; });
      if (defined || ix.sql.empty()) continue;
      QV_RETURN_IF_ERROR(Run(c, ix.sql));
    }
    for (const auto& ix : t.indexes) {
      QV_RETURN_IF_ERROR(Run(c, CreateIndexSQL(t, ix)));
    }
    return {};
  });
}

base::Status MigrateSQLite(Conn& c, const TableDef& t) {
  QV_ASSIGN_OR_RETURN(const LiveTable lt, ReadSQLite(c, t));
  if (!lt.exists) return CreateTable(c, Dialect::kSQLite, t);

  bool rebuild = false;
  std::vector<const ColumnDef*> add;
  for (const auto& col : t.columns) {
    const LiveColumn* have = lt.Column(col.name);
    if (have == nullptr) {
      // ADD COLUMN can't make a key nor a NOT NULL column without a default.
      if (col.kind == ColumnKind::kPrimaryKey || (col.not_null && col.default_value.empty())) {
        rebuild = true;
      } else {
        add.push_back(&col);
      }
    } else if (Compare(Dialect::kSQLite, col, *have).any()) {
      rebuild = true;
    }
  }
  for (const auto& fk : t.foreign_keys) {
    if (!lt.HasForeignKey(fk.name)) rebuild = true;
  }
  if (rebuild) return RebuildSQLite(c, t, lt);
  for (const ColumnDef* col : add) {
    QV_RETURN_IF_ERROR(
        Run(c, "ALTER TABLE " + QuoteIdent(t.name) + " ADD COLUMN " + ColumnSQL(Dialect::kSQLite, *col)));
  }
  return EnsureIndexes(c, t, lt);
}

base::Status MigratePostgres(Conn& c, const TableDef& t) {
  QV_ASSIGN_OR_RETURN(const LiveTable lt, ReadPostgres(c, t));
  if (!lt.exists) return InTransaction(c, "BEGIN", [&] { return CreateTable(c, Dialect::kPostgres, t); });

  return InTransaction(c, "BEGIN", [&]() -> base::Status {
    const std::string alter = "ALTER TABLE " + QuoteIdent(t.name) + " ";
    for (const auto& col : t.columns) {
      const LiveColumn* have = lt.Column(col.name);
      const std::string name = QuoteIdent(col.name);
      if (have == nullptr) {
        QV_RETURN_IF_ERROR(Run(c, alter + "ADD COLUMN " + ColumnSQL(Dialect::kPostgres, col)));
        if (col.kind == ColumnKind::kPrimaryKey &&
            std::none_of(lt.columns.begin(), lt.columns.end(),
                         [](const LiveColumn& l) { return l.primary_key; })) {
          QV_RETURN_IF_ERROR(Run(c, alter + "ADD PRIMARY KEY (" + name + ")"));
        }
        continue;
      }
      const ColumnDiff d = Compare(Dialect::kPostgres, col, *have);
      std::vector<std::string> steps;
      if ((d.dflt || d.type) && have->dflt && col.kind != ColumnKind::kPrimaryKey) {
        steps.push_back("ALTER COLUMN " + name + " DROP DEFAULT");
      }
      if (d.type) {
        const std::string type = AlterType(Dialect::kPostgres, col);
        steps.push_back("ALTER COLUMN " + name + " TYPE " + type + " USING " + name + "::" + type);
      }
      if ((d.dflt || d.type) && !col.default_value.empty()) {
        steps.push_back("ALTER COLUMN " + name + " SET DEFAULT " + col.default_value);
      }
      if (d.not_null)
        steps.push_back("ALTER COLUMN " + name + (col.not_null ? " SET NOT NULL" : " DROP NOT NULL"));
      for (const auto& step : steps) {
        QV_RETURN_IF_ERROR(Run(c, alter + step));
      }
    }
    for (const auto& fk : t.foreign_keys) {
      if (lt.HasForeignKey(fk.name)) continue;
      QV_RETURN_IF_ERROR(Run(c, alter + "ADD CONSTRAINT " + QuoteIdent(fk.name) + " FOREIGN KEY (" +
                                    QuoteIdent(fk.column) + ") REFERENCES " + QuoteIdent(fk.ref_table) + "(" +
                                    QuoteIdent(fk.ref_column) + ")"));
    }
    return EnsureIndexes(c, t, lt);
  });
}

// The key of the session-level advisory lock that serialises migrations of one
// PostgreSQL database. Advisory locks are per database, so migrations of
// different databases on one server never wait for each other.
constexpr int64_t kMigrationLockKey = 0x71764d6967726174;  // any fixed number; "qvMigrat"

base::Status MigrateAllPostgres(Conn& c) {
  // Instances that start together on an empty database would otherwise all see
  // a table missing and all create it; under the lock the later ones find the
  // schema done and change nothing.
  QV_RETURN_IF_ERROR(c.Query("SELECT pg_advisory_lock(?)", {kMigrationLockKey}));
  base::Status st;
  for (const auto& t : Schema()) {
    st = MigratePostgres(c, t);
    if (!st.ok()) break;
  }
  // A connection that broke took the lock with its session.
  if (c.Healthy()) (void)c.Query("SELECT pg_advisory_unlock(?)", {kMigrationLockKey});
  return st;
}

}  // namespace

base::Status Migrate(Database& db) {
  if (db.dialect() == Dialect::kPostgres) return db.WithConn(MigrateAllPostgres);
  // On SQLite each table is read and changed under the file's write lock, so a
  // second process migrating the same file at once waits (the busy time-out)
  // and then finds the table done.
  for (const auto& t : Schema()) {
    QV_RETURN_IF_ERROR(db.WithConn(
        [&](Conn& c) { return InTransaction(c, "BEGIN IMMEDIATE", [&] { return MigrateSQLite(c, t); }); }));
  }
  return {};
}

}  // namespace db
