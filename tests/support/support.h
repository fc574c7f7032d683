// Shared helpers of the tests: temporary directories, a log sink that keeps its
// lines, and the connection string of the throwaway PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace qvtest {

// A fresh directory below /tmp, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Keeps every line a Logger writes.
class CaptureSink : public base::LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // The parsed entries whose `msg` equals msg.
  std::vector<boost::json::object> Entries(std::string_view msg) const;
  std::vector<boost::json::object> All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The connection string of the test PostgreSQL server (QV_TEST_PG_DSN), or empty.
std::string PgDsn();

// Creates a new, empty database on the test PostgreSQL server and returns the
// connection string for it. Throws when the server cannot be reached.
std::string FreshPgDatabase();

}  // namespace qvtest

// Skips a PostgreSQL test when no server was handed to the tests; under CI a
// missing server is a failure, so a skipped suite cannot pass unnoticed.
#define QV_REQUIRE_PG()                                                               \
  do {                                                                                \
    if (::qvtest::PgDsn().empty()) {                                                  \
      if (std::getenv("CI") != nullptr) FAIL() << "QV_TEST_PG_DSN is not set in CI";  \
      GTEST_SKIP() << "QV_TEST_PG_DSN not set; run through scripts/with-postgres.sh"; \
    }                                                                                 \
  } while (0)
