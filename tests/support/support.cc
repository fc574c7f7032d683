/*
 * Implements temporary directories, whole-file reads and writes, a log sink that keeps its lines,
 * and throwaway PostgreSQL databases. CaptureSink guards its lines with one mutex; Lines copies
 * them under it, and All and Entries parse that copy without the lock. FreshPgDatabase connects
 * with the string from PgDsn, so the variable must be set first.
 */
#include "support.h"

#include <stdlib.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace qvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  // mkdtemp replaces the six X in place, hence the writable buffer, and creates the directory with
  // mode 0700.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without the owner's permissions the entries could not be removed. Errors go to ec because a
  // destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void CaptureSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<boost::json::object> CaptureSink::All() const {
  std::vector<boost::json::object> out;
  // A line that is not a JSON object throws here.
  for (const auto& l : Lines()) out.push_back(boost::json::parse(l).as_object());
  return out;
}

std::vector<boost::json::object> CaptureSink::Entries(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& o : All()) {
    if (o.at("msg").as_string() == msg) out.push_back(std::move(o));
  }
  return out;
}

std::string PgDsn() {
  const char* v = std::getenv("QV_TEST_PG_DSN");
  return v ? std::string(v) : std::string();
}

std::string FreshPgDatabase() {
  static std::atomic<int> seq{0};
  const std::string base = PgDsn();
  PGconn* c = PQconnectdb(base.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot reach the test PostgreSQL server: " + err);
  }
  // The PID separates processes and the counter separates calls, as in qv_4711_0_123456. Lower
  // case, digits and underscores need no quoting in SQL.
  const std::string name =
      "qv_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // The message belongs to r, so it is copied before PQclear.
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + err);
  // In a keyword/value string a later keyword overrides an earlier one.
  return base + " dbname=" + name;
}

}  // namespace qvtest
