/*
 * Starts a real API server on a local port for each test and gives the tests the means to call it
 * and to look behind it. SetUp opens and migrates a database, stores an administrator and an
 * install record, then runs the server on its own thread until TearDown shuts it down and joins.
 * Requests travel over HTTP, while the add, read and count helpers go straight to the same
 * database, so a test can compare an answer with what was stored. Captured log lines are kept in
 * the sink handed to the server's logger.
 */
#include "fixture.h"

#include "auth/password_checker.h"
#include "cmd/scheduler/glue.h"

#include <chrono>
#include <thread>

#include "base/bcrypt.h"
#include "base/time.h"
#include "cmd/scheduler/runtime.h"
#include "config/config.h"
#include "handler/handler.h"
#include "process.h"

namespace apitest {
namespace {

// One set of I/O threads and workers for every server of the test binary.
cmd::Runtime& SharedRuntime() {
  // Built on first use and kept until the process ends, so the threads outlive each server that
  // runs on them.
  static cmd::Runtime runtime;
  return runtime;
}

}  // namespace

// Walks the raw header block line by line and returns the value of the first match, or an empty
// text if there is none. A test therefore cannot tell an absent header from an empty one.
std::string Reply::Header(std::string_view name) const {
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t eol = headers.find("\r\n", pos);
    if (eol == std::string::npos) eol = headers.size();
    std::string_view line(headers.data() + pos, eol - pos);
    auto colon = line.find(':');
    // The lengths must agree before the letters are compared, which keeps name[i] in range and
    // stops a name from matching a longer header that begins with it.
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      }
      if (same) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    // Steps over the line break. After a last line without one, eol is the size of the block, so
    // pos passes the end and the loop stops.
    pos = eol + 2;
  }
  return "";
}

// A body that is not JSON marks the test as failed and yields null rather than throwing, so the
// remaining checks still run.
boost::json::value Reply::Json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << body;
  return ec ? boost::json::value() : v;
}

boost::json::object Reply::Object() const {
  auto v = Json();
  EXPECT_TRUE(v.is_object()) << body;
  return v.is_object() ? v.as_object() : boost::json::object();
}

void SeenByTheGuard() {
  // The extra 50 ms put the wait clearly past the cache's age limit, so the next request has to
  // read the administrator again.
  std::this_thread::sleep_for(handler::AdminCache::kMaxAge + std::chrono::milliseconds(50));
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended, which would overwrite
    // the other bytes of the group.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One byte is left over and gives two characters and two pad signs. For "a", 0x61, n is
  // 0x610000, whose top six-bit groups are 24 and 16, so the result is "YQ==". Two leftover bytes
  // give three characters and one pad sign.
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view pass) {
  return "Authorization: Basic " + Base64(std::string(user) + ":" + std::string(pass));
}

std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  // The order is that of the parsed text, which lets the tests check how the server orders its
  // keys.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

::testing::AssertionResult SameRecord(const std::string& a, const std::string& b) {
  boost::system::error_code ea, eb;
  auto va = boost::json::parse(a, ea);
  auto vb = boost::json::parse(b, eb);
  if (ea || eb || !va.is_object() || !vb.is_object()) return ::testing::AssertionFailure() << "not objects";
  const auto& oa = va.as_object();
  const auto& ob = vb.as_object();
  // Compares the key lists with their order, so the lookup with at() below cannot miss.
  if (Keys(oa) != Keys(ob)) return ::testing::AssertionFailure() << a << "\n  vs\n" << b;
  for (const auto& kv : oa) {
    const auto& x = kv.value();
    const auto& y = ob.at(kv.key());
    if (x == y) continue;
    if (x.is_string() && y.is_string()) {
      auto tx = base::ParseTime(x.as_string().c_str());
      auto ty = base::ParseTime(y.as_string().c_str());
      // Two texts that differ still match if both parse as times at most one microsecond apart, in
      // either direction. Postgres stores times in microseconds, so a finer value can come back
      // rounded.
      if (tx.ok() && ty.ok() && std::chrono::abs(tx->Since(*ty)) <= std::chrono::microseconds(1)) continue;
    }
    return ::testing::AssertionFailure() << "key " << kv.key() << ": " << a << "\n  vs\n" << b;
  }
  return ::testing::AssertionSuccess();
}

std::string DialectName(const ::testing::TestParamInfo<db::Dialect>& p) {
  return p.param == db::Dialect::kPostgres ? "Postgres" : "SQLite";
}

// The order is fixed: the schema must exist before the rows, and the administrator and install
// record are in place before the server starts. A failed ASSERT leaves at once, so later members
// may still be unset when TearDown runs.
void ApiFixture::SetUp() {
  std::string dsn;
  if (pg()) {
    QV_REQUIRE_PG();
    dsn = qvtest::FreshPgDatabase();
  } else {
    dsn = dir_.file("api.db");
  }
  dsn_ = dsn;
  auto opened = db::Database::Open(dialect(), dsn);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  db_ = *opened;
  auto migrated = db::Migrate(*db_);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();
  repos_ = std::make_shared<repository::Repositories>(repository::NewRepositories(db_));

  adminID_ = AddUser(kAdminUser, kAdminPass).ID;
  models::InstallStatus install;
  install.Installed = true;
  install.DbType = "sqlite";
  install.AdminUser = kAdminUser;
  install.PlatformName = "Quorvel";
  auto created = repository::CreateInstallStatus(*db_, install);
  ASSERT_TRUE(created.ok()) << created.error().text();

  sink_ = std::make_shared<qvtest::CaptureSink>();
  logger_ = std::make_shared<base::Logger>(sink_);
  auto cfg = std::make_shared<config::Config>();
  cfg->Server.Host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so test processes running side by side do not
  // collide. The real one is read back into port_ below.
  cfg->Server.Port = 0;
  cfg->Server.Mode = "release";
  // Called after the defaults and before the server is built, so a derived fixture can override
  // any of these settings.
  Configure(*cfg);
  auto& rt = SharedRuntime();
  logins_.passwords = std::make_shared<auth::PasswordChecker>(
      std::make_shared<auth::CredentialCache>(cmd::kLoginCacheUsers), 2);
  logins_.throttle = std::make_shared<auth::LoginThrottle>(cmd::LoginThrottleOptions(cfg->Server));
  auto api = cmd::NewAPIServer(cfg, repos_, db_, logger_, rt.io(), rt.workers(), nullptr, logins_);
  ASSERT_TRUE(api.ok()) << api.error().text();
  api_ = *api;
  // Start blocks while the server runs, hence the thread. It writes served_ on returning, so that
  // member may be read only after the join.
  serve_ = std::thread([this] { served_ = api_->Start(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The port stays 0 until the server listens. The deadline turns a failed start into a failed
  // assertion instead of a hang.
  while (api_->port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  port_ = api_->port();
  ASSERT_NE(port_, 0) << "the API server did not listen";
}

void ApiFixture::TearDown() {
  // The pointer is empty if SetUp stopped before creating the server, and then there is nothing to
  // shut down.
  if (api_) {
    EXPECT_TRUE(api_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)).ok());
    if (serve_.joinable()) serve_.join();
    // An orderly shutdown also ends Start with an error, the one that says the server was closed.
    // Success or another error means that it stopped for a different reason.
    EXPECT_FALSE(served_.ok());
    if (!served_.ok()) {
      EXPECT_TRUE(cmd::IsServerClosed(served_.error())) << served_.error().text();
    }
    api_.reset();
  }
}

Reply ApiFixture::Call(const std::string& method, const std::string& target, const std::string& body,
                       std::vector<std::string> headers) {
  // The headers are taken by value, so adding the administrator's login leaves the caller's list
  // unchanged.
  headers.push_back(BasicAuth(kAdminUser, kAdminPass));
  return Open(method, target, body, headers);
}

Reply ApiFixture::Open(const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::string>& headers) {
  auto r = qvtest::HttpRequest(port_, method, target, body, headers);
  return Reply{r.status, r.body, r.headers};
}

models::User ApiFixture::AddUser(const std::string& name, const std::string& password) {
  models::User u;
  u.Username = name;
  if (password.empty()) {
    // Without a password a fixed text is stored and no hash is computed. Give a password for any
    // user who has to log in.
    u.PasswordHash = "$2a$10$not.a.real.hash";
  } else {
    auto h = base::HashPassword(password);
    EXPECT_TRUE(h.ok());
    u.PasswordHash = h.ok() ? *h : "";
  }
  auto s = repos_->User.Create(u);
  EXPECT_TRUE(s.ok()) << s.error().text();
  // Returned after Create, so the record carries the id that the database assigned; SetUp takes
  // adminID_ from it.
  return u;
}

models::Node ApiFixture::AddNode(const std::string& nodeID) {
  models::Node n;
  n.NodeID = nodeID;
  n.Name = "node " + nodeID;
  n.Host = "127.0.0.1";
  n.CurrentIP = "1.1.1.1";
  n.IPRegion = "US";
  auto s = repos_->Node.Create(n);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return n;
}

models::User ApiFixture::StoredUser(uint64_t id) {
  auto u = repos_->User.FindByID(id);
  EXPECT_TRUE(u.ok()) << "user " << id;
  return u.ok() ? *u : models::User{};
}

models::Node ApiFixture::StoredNode(uint64_t id) {
  auto n = repos_->Node.FindByID(id);
  EXPECT_TRUE(n.ok()) << "node " << id;
  return n.ok() ? *n : models::Node{};
}

int64_t ApiFixture::Count(const std::string& table) {
  auto row = db_->QueryOne("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(row.ok());
  // A failed query gives -1, which no real count can equal, so the caller's comparison fails as
  // well.
  return row.ok() ? row->Int(0) : -1;
}

}  // namespace apitest
