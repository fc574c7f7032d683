// One fixture for both databases: each test gets a fresh SQLite file or a fresh
// database on the test PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "support.h"

namespace dbtest {

class DbTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == db::Dialect::kPostgres) QV_REQUIRE_PG();
    Fresh();
  }

  // Replaces db_ with a new, empty database.
  void Fresh() {
    db_.reset();
    if (GetParam() == db::Dialect::kPostgres) {
      dsn_ = qvtest::FreshPgDatabase();
    } else {
      dsn_ = dir_.file("test" + std::to_string(++n_) + ".db");
    }
    auto d = db::Database::Open(GetParam(), dsn_);
    ASSERT_TRUE(d.ok()) << d.error().text();
    db_ = *d;
  }

  bool pg() const { return GetParam() == db::Dialect::kPostgres; }
  // The text for the dialect at hand.
  const char* Pick(const char* sqlite, const char* postgres) const { return pg() ? postgres : sqlite; }

  qvtest::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<db::Database> db_;
  int n_ = 0;
};

inline std::string DialectName(const ::testing::TestParamInfo<db::Dialect>& info) {
  return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres";
}

#define QV_DB_DIALECTS(suite)                                                                                \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), \
                           ::dbtest::DialectName)

}  // namespace dbtest
