// The service's schema: its tables in the order they are created, with
// columns in table order, defaults, NOT NULL, foreign keys and indexes, and the
// statements that create them on each dialect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace db {

// What a column holds; its type on each dialect follows from it.
//   kPrimaryKey   integer PRIMARY KEY AUTOINCREMENT | bigserial, PRIMARY KEY (id)
//   kInt          integer                           | bigint
//   kSizedText    text                              | varchar(size)
//   kNamedType    the named type on both (varchar(20), text)
//   kBool         numeric                           | boolean
//   kTime         datetime                          | timestamptz
enum class ColumnKind { kPrimaryKey, kInt, kSizedText, kNamedType, kBool, kTime };

struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::kInt;
  int size = 0;            // kSizedText
  std::string named_type;  // kNamedType
  bool not_null = false;
  std::string default_value;  // an SQL literal ('active', 0, true); empty: none
};

struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<IndexDef> indexes;
};

// The tables in creation order: a table after the tables its foreign keys name.
// Built once on first use and never changed: safe to read from any thread.
const std::vector<TableDef>& Schema();
// The column `column` of the table `table` in Schema(), or nullptr.
const ColumnDef* FindColumn(std::string_view table, std::string_view column);
// The value that the column's default stands for, as text: 'active' -> active,
// 1080 -> 1080, true -> true; empty when the column has no default.
std::string DefaultValue(const ColumnDef& column);

// The column's type as the dialect writes it ("varchar(64)", "bigserial").
std::string ColumnType(Dialect dialect, const ColumnDef& column);
// `"name" type [PRIMARY KEY AUTOINCREMENT] [NOT NULL] [DEFAULT literal]`
std::string ColumnSQL(Dialect dialect, const ColumnDef& column);
// CREATE TABLE with the columns, the primary key and the foreign keys.
std::string CreateTableSQL(Dialect dialect, const TableDef& table, const std::string& as_name = "");
// CREATE [UNIQUE] INDEX IF NOT EXISTS.
std::string CreateIndexSQL(const TableDef& table, const IndexDef& index);

}  // namespace db
