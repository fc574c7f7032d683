// The JSON body of every request type, bound by the handler that serves it.
//
// The binding tables live inside the handlers, so each body goes through the
// real handler, over a SQLite file with one user, one node ("n1") and one rule,
// all with id 1. Input: the first byte picks the endpoint, the rest is the body.
// The installation is the exception: it would create files and databases at
// paths taken from the body, so its body is bound here with a copy of its table
// (the real one is private to install.cc).
//
// Checked: every answer is a JSON object, no answer is a 5xx (a body is the
// client's mistake or fine, never the service's fault) but the specified ones
// (qvfuzz::ExpectedServerError), and a bound install body
// has every required field.
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/scheduler/glue.h"
#include "common.h"
#include "db/db.h"
#include "handler/handler.h"
#include "http/bind.h"
#include "models/models.h"
#include "repository/repository.h"

namespace {

struct Endpoint {
  const char* name;
  http::Handler handler;
  bool with_id;
};

const http::Binding<handler::InstallRequest> kInstallCopy =
    http::Binding<handler::InstallRequest>{
        {"db_type", "DbType", &handler::InstallRequest::DbType, http::Required},
        {"admin_user", "AdminUser", &handler::InstallRequest::AdminUser, http::Required},
        {"admin_pass", "AdminPass", &handler::InstallRequest::AdminPass, http::Required},
        {"platform_name", "PlatformName", &handler::InstallRequest::PlatformName},
        {"sqlite_path", "SqlitePath", &handler::InstallRequest::SqlitePath},
        {"pg_host", "PgHost", &handler::InstallRequest::PgHost},
        {"pg_port", "PgPort", &handler::InstallRequest::PgPort},
        {"pg_user", "PgUser", &handler::InstallRequest::PgUser},
        {"pg_password", "PgPassword", &handler::InstallRequest::PgPassword},
        {"pg_database", "PgDatabase", &handler::InstallRequest::PgDatabase},
        {"redis_enabled", "RedisEnabled", &handler::InstallRequest::RedisEnabled},
        {"redis_host", "RedisHost", &handler::InstallRequest::RedisHost},
        {"redis_port", "RedisPort", &handler::InstallRequest::RedisPort},
        {"redis_password", "RedisPassword", &handler::InstallRequest::RedisPassword},
        {"redis_db", "RedisDB", &handler::InstallRequest::RedisDB},
    }
        .WithPrefix("InstallRequest");

std::vector<Endpoint>& Endpoints() {
  static std::vector<Endpoint>* eps = [] {
    auto dir = qvfuzz::ScratchDir("bind");
    auto opened = db::Database::Open(db::Dialect::kSQLite, (dir / "bind.db").string());
    if (!opened.ok()) qvfuzz::Fail("open: " + opened.error().text());
    auto database = *opened;
    if (auto m = db::Migrate(*database); !m.ok()) qvfuzz::Fail("migrate: " + m.error().text());
    auto repos = repository::NewRepositories(database);
    models::User u;
    u.Username = "alice";
    u.PasswordHash = "$2a$04$not.a.real.hash";
    models::Node n;
    n.NodeID = "n1";
    n.Name = "node one";
    n.Host = "127.0.0.1";
    models::IPRefreshRule rule;
    rule.TriggerType = "interval";
    if (!repos.User.Create(u).ok() || !repos.Node.Create(n).ok() || !repos.IPRefreshRule.Create(rule).ok())
      qvfuzz::Fail("seed rows");
    auto logger = qvfuzz::QuietLogger();
    return new std::vector<Endpoint>{
        {"CreateUser", handler::CreateUser(repos.User), false},
        {"UpdateUser", handler::UpdateUser(repos.User, database), true},
        {"CreateNode", handler::CreateNode(repos.Node), false},
        {"UpdateNode", handler::UpdateNode(repos.Node), true},
        {"AgentHeartbeat",
         handler::AgentHeartbeat(repos.Node, cmd::NewDatabaseNodeCache(repos.NodeStats, logger), logger),
         false},
        {"ReportUnlockStatus", handler::ReportUnlockStatus(repos.UnlockStatus, repos.Node, logger), false},
        {"ReportIPChange", handler::ReportIPChange(repos.Node, repos.IPChangeLog, logger), false},
        {"CreateRule", handler::CreateRule(repos.IPRefreshRule), false},
        {"UpdateRule", handler::UpdateRule(repos.IPRefreshRule), true},
    };
  }();
  return *eps;
}

// Bind's outcome as success or failure, whether it is an error text (an
// optional that is empty on success) or a base::Status.
template <class R>
bool Bound(const R& r) {
  if constexpr (requires { r.ok(); }) {
    return r.ok();
  } else {
    return !r.has_value();
  }
}

void CheckAnswer(const char* name, const http::Response& res) {
  boost::system::error_code ec;
  auto v = boost::json::parse(res.body, ec);
  if (ec || !v.is_object()) qvfuzz::Fail(std::string(name) + ": answer is not a JSON object: " + res.body);
  if (qvfuzz::ExpectedServerError(res.status, res.body)) return;
  if (res.status >= 500) qvfuzz::Fail(std::string(name) + ": " + std::to_string(res.status) + " " + res.body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Endpoints();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return -1;
  auto& eps = Endpoints();
  const size_t pick = data[0] % (eps.size() + 1);
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  if (pick == eps.size()) {
    handler::InstallRequest r;
    auto bound = http::Bind(body, kInstallCopy, r);
    if (Bound(bound) && (r.DbType.empty() || r.AdminUser.empty() || r.AdminPass.empty()))
      qvfuzz::Fail("install body bound without a required field");
    return 0;
  }

  const Endpoint& ep = eps[pick];
  http::Request req;
  req.method = ep.with_id ? "PUT" : "POST";
  req.path = "/";
  req.body = std::move(body);
  if (ep.with_id) req.params.emplace_back("id", "1");
  CheckAnswer(ep.name, ep.handler(req));
  return 0;
}
