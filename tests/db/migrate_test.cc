/*
 * Runs db::Migrate on SQLite and PostgreSQL and compares the schema that the database's own
 * catalog reports with a hand-written expectation. The specs name both dialects' types; a helper
 * picks the one for the dialect at hand, and the catalog readers render columns, indexes and
 * foreign keys in the same bar-separated form, so a difference shows up as two unlike strings. The
 * tests share the fixture's db_ and must migrate before they read the catalog. They cover an empty
 * database, instances migrating at once, a repeated run, and older tables that have to keep their
 * rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "db/db.h"
#include "db/schema.h"
#include "fixture.h"

namespace {

using ::testing::ElementsAreArray;

// The schema as the service defines it, written out once more by hand:
// "column|SQLite type|PostgreSQL type|NN|default". The id column is "id|PK".
struct TableSpec {
  const char* name;
  // In the order the migration creates them, since ExpectTable normally compares position by
  // position. A nullable column without a default ends in two bars, as in "region|text|character
  // varying(32)||".
  std::vector<const char*> columns;
  // Sorted by name, because Indexes() returns them that way. The middle field is empty for an
  // index that isn't unique, as in "idx_traffic_records_day||day".
  std::vector<const char*> indexes;       // "name|unique|col,col"
  std::vector<const char*> foreign_keys;  // "name|column|table|column"
};

// Built once on first use and kept for the whole run, so the references Table() hands out stay
// valid. Defaults are written as the database prints them, which is why text ones keep their
// quotes ('active') and numbers have none (1080). A change to the service's schema must be
// repeated here by hand, or the comparison fails.
const std::vector<TableSpec>& Expected() {
  static const std::vector<TableSpec> tables = {
      {"node_groups",
       {"id|PK", "name|text|character varying(64)|NN|", "description|text|character varying(255)||",
        "created_at|datetime|timestamp with time zone||", "updated_at|datetime|timestamp with time zone||"},
       {},
       {}},
      {"users",
       {"id|PK", "username|text|character varying(64)|NN|", "password_hash|text|character varying(255)|NN|",
        "traffic_quota|integer|bigint||0", "traffic_used|integer|bigint||0",
        "expire_at|datetime|timestamp with time zone||", "node_group_id|integer|bigint||",
        "status|varchar(20)|character varying(20)||'active'",
        "created_at|datetime|timestamp with time zone||", "updated_at|datetime|timestamp with time zone||",
        "deleted_at|datetime|timestamp with time zone||"},
       {"idx_users_deleted_at||deleted_at", "idx_users_username|unique|username"},
       {"fk_users_node_group|node_group_id|node_groups|id"}},
      {"administrators",
       {"id|PK", "user_id|integer|bigint|NN|", "created_at|datetime|timestamp with time zone||"},
       {"idx_administrators_user_id|unique|user_id"},
       {"fk_administrators_user|user_id|users|id"}},
      {"nodes",
       {"id|PK", "node_id|text|character varying(64)|NN|", "name|text|character varying(64)|NN|",
        "host|text|character varying(255)|NN|", "port|integer|bigint||1080",
        "region|text|character varying(32)||", "country|text|character varying(32)||",
        "current_ip|text|character varying(64)||", "ip_region|text|character varying(32)||",
        "weight|integer|bigint||100", "max_connections|integer|bigint||1000",
        "current_connections|integer|bigint||0", "status|varchar(20)|character varying(20)||'offline'",
        "warp_status|varchar(20)|character varying(20)||'disconnected'", "node_group_id|integer|bigint||",
        "created_at|datetime|timestamp with time zone||", "updated_at|datetime|timestamp with time zone||",
        "last_heartbeat|datetime|timestamp with time zone||"},
       {"idx_nodes_node_id|unique|node_id"},
       {"fk_node_groups_nodes|node_group_id|node_groups|id"}},
      {"unlock_statuses",
       {"id|PK", "node_id|integer|bigint|NN|", "service|text|character varying(32)|NN|",
        "unlocked|numeric|boolean||false", "region|text|character varying(32)||",
        "detected_at|datetime|timestamp with time zone||"},
       {"idx_node_service|unique|node_id,service"},
       {"fk_nodes_unlock_statuses|node_id|nodes|id"}},
      {"ip_change_logs",
       {"id|PK", "node_id|integer|bigint|NN|", "old_ip|text|character varying(64)||",
        "new_ip|text|character varying(64)||", "reason|text|character varying(64)||",
        "success|numeric|boolean||true", "created_at|datetime|timestamp with time zone||"},
       {"idx_ip_change_logs_node_id||node_id"},
       {}},
      {"connection_logs",
       {"id|PK", "user_id|integer|bigint|NN|", "node_id|integer|bigint|NN|",
        "client_ip|text|character varying(64)||", "target_host|text|character varying(255)||",
        "target_port|integer|bigint||", "bytes_in|integer|bigint||0", "bytes_out|integer|bigint||0",
        "duration|integer|bigint||0", "status|varchar(20)|character varying(20)||",
        "created_at|datetime|timestamp with time zone||"},
       {"idx_connection_logs_created_at||created_at", "idx_connection_logs_node_id||node_id",
        "idx_connection_logs_user_id||user_id"},
       {}},
      {"ip_refresh_rules",
       {"id|PK", "node_group_id|integer|bigint||", "trigger_type|varchar(32)|character varying(32)|NN|",
        "trigger_value|text|text||", "cooldown|integer|bigint||300", "enabled|numeric|boolean||true",
        "created_at|datetime|timestamp with time zone||", "updated_at|datetime|timestamp with time zone||"},
       {},
       {}},
      {"install_status",
       {"id|PK", "installed|numeric|boolean||false", "db_type|varchar(20)|character varying(20)||'sqlite'",
        "redis_enabled|numeric|boolean||false", "admin_user|text|character varying(64)||",
        "platform_name|text|character varying(128)||'Quorvel'",
        "created_at|datetime|timestamp with time zone||", "updated_at|datetime|timestamp with time zone||"},
       {},
       {}},
      {"node_stats",
       {"id|PK", "node_id|text|character varying(64)|NN|", "connections|integer|bigint||0",
        "cpu_usage|double precision|double precision||", "memory_usage|double precision|double precision||",
        "network_in_mbps|double precision|double precision||",
        "network_out_mbps|double precision|double precision||",
        "updated_at|datetime|timestamp with time zone||"},
       {"idx_node_stats_node_id|unique|node_id"},
       {}},
      {"traffic_records",
       {"id|PK", "user_id|integer|bigint|NN|", "day|varchar(10)|character varying(10)|NN|",
        "bytes_up|integer|bigint||0", "bytes_down|integer|bigint||0",
        "created_at|datetime|timestamp with time zone||", "updated_at|datetime|timestamp with time zone||"},
       {"idx_traffic_records_day||day", "idx_traffic_records_user_day|unique|user_id,day"},
       {}},
      {"sticky_sessions",
       {"id|PK", "user_id|integer|bigint|NN|", "session_id|text|character varying(64)|NN|",
        "node_id|text|character varying(64)|NN|", "expires_at|integer|bigint|NN|"},
       {"idx_sticky_sessions_expires_at||expires_at",
        "idx_sticky_sessions_user_session|unique|user_id,session_id"},
       {}},
  };
  return tables;
}

// Keeps empty fields, so n separators give n + 1 parts: "port|integer|bigint||1080" becomes port,
// integer, bigint, an empty string and 1080. WantColumns relies on these fixed positions.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // For the last part p is npos, and substr cuts the oversized length down to what is left. A
    // trailing separator leaves start equal to the size, which substr accepts and answers with an
    // empty string.
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

class Migrate : public dbtest::DbTest {
 protected:
  // A failed query is recorded as a non-fatal failure and gives no rows, so the loops over the
  // result just don't run. Loops may iterate over Q(...).rows directly: binding the member keeps
  // the whole temporary alive until the loop ends.
  db::Rows Q(const std::string& sql, const std::vector<db::Value>& args = {}) {
    auto r = db_->Query(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    return r.ok() ? *r : db::Rows{};
  }
  // ASSERT_TRUE leaves this helper, not the test that called it; a caller that can't go on after a
  // failure has to check HasFatalFailure itself.
  void MustExec(const std::string& sql, const std::vector<db::Value>& args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }
  void MustMigrate() {
    auto s = db::Migrate(*db_);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // The columns as this test expects them to be described for the dialect.
  std::vector<std::string> WantColumns(const TableSpec& t) {
    // Drops the other dialect's type from each spec: "traffic_quota|integer|bigint||0" becomes
    // "traffic_quota|integer||0" on SQLite and "traffic_quota|bigint||0" on PostgreSQL.
    std::vector<std::string> out;
    for (const char* c : t.columns) {
      auto f = Split(c, '|');
      // Two fields mean "id|PK", which reads the same in both dialects and has no type to choose.
      if (f.size() == 2) {
        out.push_back(c);
        continue;
      }
      out.push_back(f[0] + "|" + (pg() ? f[2] : f[1]) + "|" + f[3] + "|" + f[4]);
    }
    return out;
  }

  // The table's columns read back from the database's catalog.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    // Both branches must produce the exact form WantColumns builds, name|type|NN|default, and rely
    // on a missing default reading as an empty text.
    if (!pg()) {
      // SQLite prints the standard type names in capitals.
      for (const auto& r :
           Q("SELECT name, lower(type), \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table})
               .rows) {
        // The pk value is the column's place in the primary key, counted from 1, and 0 outside it.
        // An integer key becomes "id|PK"; another type gives something like "id|PK?text", which
        // matches no spec and shows the wrong type in the failure message.
        if (r.Int(4) == 1) {
          out.push_back(r.Text(0) + "|" + (r.Text(1) == "integer" ? "PK" : "PK?" + r.Text(1)));
          continue;
        }
        out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + (r.Int(2) ? "NN" : "") + "|" + r.Text(3));
      }
      return out;
    }
    // The cast to regclass makes the query fail when the table doesn't exist, so a missing table
    // is reported here and not just as an empty column list.
    auto pk =
        Q("SELECT a.attname FROM pg_index ix JOIN pg_attribute a ON a.attrelid = ix.indrelid AND "
          "a.attnum = ANY(ix.indkey) WHERE ix.indisprimary AND ix.indrelid = ?::regclass",
          {table});
    // A key over several columns, or no key, leaves this empty. No column name equals it, so no
    // column is then rendered as PK.
    const std::string pk_col = pk.rows.size() == 1 ? pk.rows[0].Text(0) : "";
    // The catalog keeps a varchar's length apart from its type; joining them gives "character
    // varying(64)" as in the specs. Ordering by ordinal_position keeps the columns in the table's
    // own order.
    for (const auto& r :
         Q("SELECT column_name, CASE WHEN data_type = 'character varying' THEN "
           "'character varying(' || character_maximum_length || ')' ELSE data_type END, "
           "is_nullable, column_default FROM information_schema.columns "
           "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
           {table})
             .rows) {
      std::string dflt = r.Text(3);
      // A bigserial column appears as bigint with a nextval() default. All three conditions must
      // hold for "id|PK"; a key without its sequence falls through, is rendered with its plain
      // type and fails the comparison.
      if (r.Text(0) == pk_col && r.Text(1) == "bigint" && dflt.starts_with("nextval(")) {
        out.push_back(r.Text(0) + "|PK");
        continue;
      }
      // PostgreSQL prints a text default with its cast, SQLite without. Cutting the 19 characters
      // of "::character varying" off "'active'::character varying" leaves "'active'", so one spec
      // serves both.
      for (const char* cast : {"::character varying", "::text"}) {
        if (dflt.ends_with(cast)) dflt.resize(dflt.size() - std::string(cast).size());
      }
      out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + (r.Text(2) == "NO" ? "NN" : "") + "|" + dflt);
    }
    return out;
  }

  // "name|unique|col,col" for each index but the primary key's, by name.
  std::vector<std::string> Indexes(const std::string& table) {
    std::vector<std::string> out;
    if (!pg()) {
      // Origin 'c' selects indexes made by CREATE INDEX. One that SQLite made for a UNIQUE or
      // PRIMARY KEY clause is left out, so uniqueness declared in the table's text instead of by a
      // named index shows up as a missing entry.
      for (const auto& r :
           Q("SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY name", {table})
               .rows) {
        std::string cols;
        // The order within the index is part of the expectation: "user_id,day" serves lookups by
        // user, "day,user_id" would not serve them the same way.
        for (const auto& c : Q("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {r.Text(0)}).rows) {
          cols += (cols.empty() ? "" : ",") + c.Text(0);
        }
        out.push_back(r.Text(0) + "|" + (r.Int(1) ? "unique" : "") + "|" + cols);
      }
      return out;
    }
    // An index stores its columns as an array of attribute numbers. Numbering the array's elements
    // and sorting by that number keeps the index's own column order, where a plain join could
    // return them in another.
    for (const auto& r :
         Q("SELECT ic.relname, ix.indisunique, array_to_string(ARRAY(SELECT a.attname FROM "
           "unnest(ix.indkey) WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = ix.indrelid AND "
           "a.attnum = k.n ORDER BY k.o), ',') FROM pg_index ix JOIN pg_class ic ON ic.oid = ix.indexrelid "
           "WHERE ix.indrelid = ?::regclass AND NOT ix.indisprimary ORDER BY ic.relname",
           {table})
             .rows) {
      out.push_back(r.Text(0) + "|" + (r.Bool(1) ? "unique" : "") + "|" + r.Text(2));
    }
    return out;
  }

  // "name|column|table|column" for each foreign key.
  std::vector<std::string> ForeignKeys(const std::string& table) {
    std::vector<std::string> out;
    if (!pg()) {
      // The names live only in the table's text.
      const std::string sql = Q("SELECT sql FROM sqlite_master WHERE name = ?", {table}).rows.at(0).Text(0);
      for (const auto& r :
           Q("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)", {table}).rows) {
        // Has to match, character for character, the clause as the table's text spells it, quotes
        // and spaces included. A definition written in another style isn't found and keeps the
        // name "?", which fails the comparison. The rows need no ORDER BY, as no expected table
        // has more than one foreign key.
        const std::string tail =
            " FOREIGN KEY (\"" + r.Text(0) + "\") REFERENCES \"" + r.Text(1) + "\"(\"" + r.Text(2) + "\")";
        std::string name = "?";
        size_t p = sql.find(tail);
        // Searching backwards from the clause finds the CONSTRAINT nearest before it, which is its
        // own and not that of an earlier constraint in the same table.
        size_t q = p == std::string::npos ? p : sql.rfind("CONSTRAINT \"", p);
        // The 12 skips CONSTRAINT, the space and the opening quote; the 13 also takes off the
        // closing quote. With q = 100 and the 19 letters of fk_users_node_group, the clause starts
        // at p = 132 and the length is 132 - 100 - 13 = 19.
        if (q != std::string::npos) name = sql.substr(q + 12, p - q - 13);
        out.push_back(name + "|" + r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2));
      }
      return out;
    }
    // Reads the first column on each side, which is enough for the single-column keys expected
    // here; a composite key would show just its first pair.
    for (const auto& r :
         Q("SELECT con.conname, a.attname, rc.relname, ra.attname FROM pg_constraint con "
           "JOIN pg_class rc ON rc.oid = con.confrelid "
           "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[1] "
           "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = con.confkey[1] "
           "WHERE con.contype = 'f' AND con.conrelid = ?::regclass ORDER BY con.conname",
           {table})
             .rows) {
      out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3));
    }
    return out;
  }

  // The user tables in order of creation. SQLite's own tables are left out, among them
  // sqlite_sequence, which AUTOINCREMENT brings along; on PostgreSQL relkind 'r' leaves out
  // sequences and indexes, and ascending oids stand for the order of creation.
  std::vector<std::string> Tables() {
    std::vector<std::string> out;
    for (const auto& r :
         Q(Pick("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY rowid",
                "SELECT c.relname FROM pg_class c WHERE c.relkind = 'r' AND "
                "c.relnamespace = current_schema()::regnamespace ORDER BY c.oid"))
             .rows) {
      out.push_back(r.Text(0));
    }
    return out;
  }

  // Checks one table against the expectation, plus columns the definition doesn't know.
  // PostgreSQL adds a column at the end, so there the order of an altered table is not checked.
  void ExpectTable(const TableSpec& t, const std::vector<std::string>& extra_columns = {},
                   bool ordered = true) {
    SCOPED_TRACE(t.name);
    auto want = WantColumns(t);
    // Unknown columns are expected after the defined ones. In SQLite an older users table has
    // legacy as its fifth column, and after the migration it must come last, behind deleted_at.
    want.insert(want.end(), extra_columns.begin(), extra_columns.end());
    if (ordered) {
      EXPECT_THAT(Columns(t.name), ElementsAreArray(want));
    } else {
      EXPECT_THAT(Columns(t.name), ::testing::UnorderedElementsAreArray(want));
    }
    // Compared in full whatever `ordered` says: an index left over from an older table fails the
    // test just as a missing one does.
    EXPECT_THAT(Indexes(t.name),
                ElementsAreArray(std::vector<std::string>(t.indexes.begin(), t.indexes.end())));
    EXPECT_THAT(ForeignKeys(t.name),
                ElementsAreArray(std::vector<std::string>(t.foreign_keys.begin(), t.foreign_keys.end())));
  }

  // An unknown name throws, so a misspelt table in a test case fails loudly instead of being
  // compared with nothing.
  const TableSpec& Table(const std::string& name) {
    for (const auto& t : Expected()) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no table " + name);
  }

  // A failed query gives -1, a value no real count has, so it can't pass for an empty table.
  int64_t Count(const std::string& table) {
    auto r = db_->QueryOne("SELECT count(*) FROM " + table);
    return r.ok() ? r->Int(0) : -1;
  }
};
QV_DB_DIALECTS(Migrate);

// Also pins the order of creation: a table comes after those its foreign keys point to, as users
// after node_groups and unlock_statuses after nodes.
TEST_P(Migrate, FreshDatabaseGetsTheSchema) {
  MustMigrate();
  EXPECT_THAT(Tables(),
              ElementsAreArray({"node_groups", "users", "administrators", "nodes", "unlock_statuses",
                                "ip_change_logs", "connection_logs", "ip_refresh_rules", "install_status",
                                "node_stats", "traffic_records", "sticky_sessions"}));
  for (const auto& t : Expected()) ExpectTable(t);
  if (!pg()) {
    auto sql = Q("SELECT sql FROM sqlite_master WHERE name = 'users'").rows.at(0).Text(0);
    EXPECT_THAT(sql, ::testing::HasSubstr("\"id\" integer PRIMARY KEY AUTOINCREMENT"));
  }
}

// Instances that start together on one empty database all come up: on
// PostgreSQL the migrations take turns under an advisory lock.
TEST_P(Migrate, InstancesStartingTogetherAllMigrate) {
  // Several rounds, each on a new database, give an unlucky interleaving more chances to appear.
  constexpr int kInstances = 3, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Fresh();
    // Each instance has a pool of its own, as separate processes would. The handles live until the
    // round ends, so a lock that a session failed to release is still visible in the check below.
    std::vector<std::shared_ptr<db::Database>> handles;
    for (int i = 0; i < kInstances; ++i) {
      auto d = db::Database::Open(GetParam(), dsn_);
      ASSERT_TRUE(d.ok()) << d.error().text();
      handles.push_back(*d);
    }
    // Sized before the threads start: each thread writes just its own element and the vector never
    // reallocates, so no mutex is needed.
    std::vector<base::Status> results(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
      // The index is captured by value because the loop goes on changing i while the thread runs.
      // The vectors are captured by reference, which holds since the threads are joined before
      // they go out of scope.
      threads.emplace_back([&, i] { results[i] = db::Migrate(*handles[i]); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i)
      EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error().text();
    for (const auto& t : Expected()) ExpectTable(t);
    // Advisory locks are listed for the whole server, so the count is narrowed to this database;
    // other databases' locks would otherwise disturb it.
    if (pg()) {
      // No migration left its lock behind on this database.
      auto held = db_->QueryOne(
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
          "(SELECT oid FROM pg_database WHERE datname = current_database())");
      ASSERT_TRUE(held.ok());
      EXPECT_EQ(held->Int(0), 0);
    }
  }
}

// The catalog comparison checks how a default is written; this checks the value a row really gets
// when the column is left out of the insert.
TEST_P(Migrate, DefaultsApplyOnInsert) {
  MustMigrate();
  MustExec("INSERT INTO users (username, password_hash) VALUES (?, ?)", {std::string("u"), std::string("h")});
  MustExec("INSERT INTO ip_refresh_rules (trigger_type) VALUES ('manual')");
  auto u = db_->QueryOne("SELECT status, traffic_quota FROM users");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Text(0), "active");
  EXPECT_EQ(u->Int(1), 0);
  auto r = db_->QueryOne("SELECT enabled, cooldown FROM ip_refresh_rules");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Bool(0));
  EXPECT_EQ(r->Int(1), 300);
}

// The rows differ from the defaults where they can, as with success = false. The node goes in
// before unlock_statuses because of the foreign key, and as the first row of a fresh table it has
// the id 1 that the later inserts use.
TEST_P(Migrate, SecondRunKeepsRowsAndSchema) {
  MustMigrate();
  MustExec("INSERT INTO users (username, password_hash) VALUES ('a', 'h')");
  MustExec("INSERT INTO nodes (node_id, name, host) VALUES ('n1', 'n', 'h')");
  MustExec("INSERT INTO unlock_statuses (node_id, service, unlocked) VALUES (1, 'netflix', true)");
  MustExec("INSERT INTO ip_change_logs (node_id, success) VALUES (1, false)");
  MustMigrate();
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("nodes"), 1);
  EXPECT_EQ(Count("unlock_statuses"), 1);
  EXPECT_EQ(Count("ip_change_logs"), 1);
  for (const auto& t : Expected()) ExpectTable(t);
  // Also catches a helper table left behind by a migration, which the table-by-table comparison
  // wouldn't see.
  EXPECT_EQ(Tables().size(), db::Schema().size());
}

// An older table is brought to the definition and keeps its rows and the
// columns the definition doesn't know.
struct RepairCase {
  // Shown through SCOPED_TRACE, as the cases share one test.
  const char* name;
  const char* table;
  const char* sqlite_ddl;
  const char* pg_ddl;
  const char* seed;   // rows to keep
  const char* check;  // a query that must give the single text "ok"
  // Already in the form Columns() returns, with one type and no choice between dialects, since
  // these don't pass through WantColumns.
  std::vector<const char*> extra_sqlite;
  std::vector<const char*> extra_pg;
};

TEST_P(Migrate, OlderTablesAreBroughtToTheDefinitionWithTheirRows) {
  // The seeds use values that a wrongly refilled column couldn't have. Port 81 is neither the old
  // default 80 nor the defined 1080, and weight, stored as the text '5', must equal the number 5
  // once its type has changed. Columns the old table lacks must come out with their defaults in
  // the existing row, such as status 'active' and max_connections 1000.
  const RepairCase cases[] = {
      {"missing column, unknown column kept",
       "users",
       "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, username text NOT NULL, password_hash text "
       "NOT "
       "NULL, traffic_quota integer DEFAULT 0, legacy text)",
       "CREATE TABLE users (id bigserial, username varchar(64) NOT NULL, password_hash varchar(255) NOT "
       "NULL, "
       "traffic_quota bigint DEFAULT 0, legacy text, PRIMARY KEY (id))",
       "INSERT INTO users (username, password_hash, traffic_quota, legacy) VALUES ('alice', 'h', 7, 'keep "
       "me')",
       "SELECT CASE WHEN username = 'alice' AND traffic_quota = 7 AND legacy = 'keep me' AND status = "
       "'active' AND "
       "traffic_used = 0 THEN 'ok' ELSE 'bad' END FROM users",
       {"legacy|text||"},
       {"legacy|text||"}},
      {"other default and other type",
       "nodes",
       "CREATE TABLE nodes (id integer PRIMARY KEY AUTOINCREMENT, node_id text NOT NULL, name text NOT NULL, "
       "host "
       "text NOT NULL, port integer DEFAULT 80, weight text DEFAULT '100', status varchar(20) DEFAULT "
       "'offline')",
       "CREATE TABLE nodes (id bigserial, node_id varchar(64) NOT NULL, name varchar(64) NOT NULL, host "
       "varchar(255) NOT NULL, port bigint DEFAULT 80, weight varchar(10) DEFAULT '100', status varchar(20) "
       "DEFAULT 'offline', PRIMARY KEY (id))",
       "INSERT INTO nodes (node_id, name, host, port, weight, status) VALUES ('n1', 'one', 'h', 81, '5', "
       "'online')",
       "SELECT CASE WHEN node_id = 'n1' AND port = 81 AND weight = 5 AND status = 'online' AND "
       "max_connections = "
       "1000 THEN 'ok' ELSE 'bad' END FROM nodes",
       {},
       {}},
      {"missing foreign key and index, nullable where NOT NULL is due",
       "unlock_statuses",
       "CREATE TABLE unlock_statuses (id integer PRIMARY KEY AUTOINCREMENT, node_id integer, service text "
       "NOT "
       "NULL, unlocked numeric DEFAULT true)",
       "CREATE TABLE unlock_statuses (id bigserial, node_id bigint, service varchar(32) NOT NULL, unlocked "
       "boolean DEFAULT true, PRIMARY KEY (id))",
       "INSERT INTO unlock_statuses (node_id, service, unlocked) VALUES (1, 'netflix', true)",
       "SELECT CASE WHEN node_id = 1 AND service = 'netflix' AND unlocked = true THEN 'ok' ELSE 'bad' END "
       "FROM unlock_statuses",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // An ASSERT inside Fresh() ends just Fresh(), so the test has to stop here itself; db_ may be
    // null.
    if (HasFatalFailure()) return;
    if (std::string(c.table) == "unlock_statuses") {
      // The foreign key needs its node, in a table made by the migration.
      MustMigrate();
      // Makes room for the case's older version of the table while nodes stays as migrated.
      MustExec("DROP TABLE unlock_statuses");
      // The first row of the new nodes table gets id 1, the node_id the seed refers to. Without
      // it, adding the foreign key would meet a row that points nowhere.
      MustExec("INSERT INTO nodes (node_id, name, host) VALUES ('n1', 'n', 'h')");
    }
    MustExec(Pick(c.sqlite_ddl, c.pg_ddl));
    // The seed goes in before the migration, so types, NOT NULL and the foreign key are changed on
    // a table that already has a row.
    MustExec(c.seed);
    MustMigrate();
    std::vector<std::string> extra;
    for (const char* e : pg() ? c.extra_pg : c.extra_sqlite) extra.push_back(e);
    // Order is checked for SQLite alone. On PostgreSQL the added columns land behind legacy, so
    // the same set arrives in another sequence.
    ExpectTable(Table(c.table), extra, !pg());
    EXPECT_EQ(Count(c.table), 1);
    auto ok = db_->QueryOne(c.check);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->Text(0), "ok");
    // Another run changes nothing.
    MustMigrate();
    ExpectTable(Table(c.table), extra, !pg());
    EXPECT_EQ(Count(c.table), 1);
  }
}

}  // namespace
