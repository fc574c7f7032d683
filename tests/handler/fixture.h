// An API server of normal operation on a loopback port, over a fresh SQLite file
// or a fresh PostgreSQL database, with an installed administrator. Tests talk to
// it over real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cmd/scheduler/api_server.h"
#include "config/config.h"
#include "db/db.h"
#include "models/models.h"
#include "repository/repository.h"
#include "support.h"

namespace apitest {

inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPass = "admin-pass";

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;

  // The first header of that name (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
  // The body parsed as JSON; a JSON null (and a test failure) when it is not JSON.
  boost::json::value Json() const;
  boost::json::object Object() const;
};

// Waits until a change made beside the server (as by another instance) has
// reached the management guard, whose cache may be that old.
void SeenByTheGuard();

std::string Base64(std::string_view in);
// "Authorization: Basic ..." for the given credentials.
std::string BasicAuth(std::string_view user, std::string_view pass);
// The keys of a JSON object in the order written.
std::vector<std::string> Keys(const boost::json::object& o);
// Two JSON records with the same keys in the same order and the same values,
// timestamps equal within a microsecond (PostgreSQL rounds finer fractions).
::testing::AssertionResult SameRecord(const std::string& a, const std::string& b);

class ApiFixture : public ::testing::Test {
 protected:
  virtual db::Dialect dialect() const { return db::Dialect::kSQLite; }
  bool pg() const { return dialect() == db::Dialect::kPostgres; }

  void SetUp() override;
  void TearDown() override;
  // The configuration the server is built with. By default the throttle of
  // failed logins is off: the suites refuse dozens of logins from 127.0.0.1 in
  // a row and would wait out its pauses.
  virtual void Configure(config::Config& cfg) const { cfg.Server.LoginFailLimit = 0; }

  // A request with the administrator's credentials.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::string> headers = {});
  // A request with exactly the given headers (no credentials unless given).
  Reply Open(const std::string& method, const std::string& target, const std::string& body = "",
             const std::vector<std::string>& headers = {});

  // Direct inserts through the repositories (fast: the hash is not a real one
  // unless a password is given).
  models::User AddUser(const std::string& name, const std::string& password = "");
  models::Node AddNode(const std::string& nodeID);

  models::User StoredUser(uint64_t id);
  models::Node StoredNode(uint64_t id);
  int64_t Count(const std::string& table);

  qvtest::TempDir dir_;
  std::string dsn_;  // of db_: the SQLite file or the PostgreSQL database
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repository::Repositories> repos_;
  std::shared_ptr<qvtest::CaptureSink> sink_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<cmd::APIServer> api_;
  // The server's password checker and throttle, shared so that tests can count
  // bcrypt checks and give a SOCKS5 authenticator the same cache.
  cmd::Logins logins_;
  std::thread serve_;
  base::Status served_;
  int port_ = 0;
  uint64_t adminID_ = 0;
};

// The fixture on both databases: instantiate a suite with
// INSTANTIATE_TEST_SUITE_P(Both, X, kBothDialects, DialectName).
class BothFixture : public ApiFixture, public ::testing::WithParamInterface<db::Dialect> {
 protected:
  db::Dialect dialect() const override { return GetParam(); }
};

inline const auto kBothDialects = ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres);
std::string DialectName(const ::testing::TestParamInfo<db::Dialect>& p);

}  // namespace apitest
