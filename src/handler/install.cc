#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/bcrypt.h"
#include "config/config.h"
#include "handler/handler.h"
#include "handler/internal/common.h"
#include "http/bind.h"
#include "models/models.h"
#include "repository/repository.h"

namespace handler {
namespace {

const http::Binding<InstallRequest> kInstall =
    http::Binding<InstallRequest>{
        {"db_type", "DbType", &InstallRequest::DbType, http::Required},
        {"admin_user", "AdminUser", &InstallRequest::AdminUser, http::Required},
        {"admin_pass", "AdminPass", &InstallRequest::AdminPass, http::Required},
        {"platform_name", "PlatformName", &InstallRequest::PlatformName},
        {"sqlite_path", "SqlitePath", &InstallRequest::SqlitePath},
        {"pg_host", "PgHost", &InstallRequest::PgHost},
        {"pg_port", "PgPort", &InstallRequest::PgPort},
        {"pg_user", "PgUser", &InstallRequest::PgUser},
        {"pg_password", "PgPassword", &InstallRequest::PgPassword},
        {"pg_database", "PgDatabase", &InstallRequest::PgDatabase},
        {"redis_enabled", "RedisEnabled", &InstallRequest::RedisEnabled},
        {"redis_host", "RedisHost", &InstallRequest::RedisHost},
        {"redis_port", "RedisPort", &InstallRequest::RedisPort},
        {"redis_password", "RedisPassword", &InstallRequest::RedisPassword},
        {"redis_db", "RedisDB", &InstallRequest::RedisDB},
    }
        .WithPrefix("InstallRequest");

// mkdir -p with mode 0700: the directory holds the database with the
// administrator's hash, so only the service's own user may list or enter it.
// Directories that already exist keep their mode.
base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;  // leading slash
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::New("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("mkdir " + dir + ": not a directory");
  }
  return {};
}

// The configuration an installation writes: fixed listen addresses and
// scheduler settings, the chosen database and the request's Redis settings.
config::Config InstalledConfig(const InstallRequest& r, const std::string& dbPath) {
  return config::Config{
      .Server = {.Host = "0.0.0.0", .Port = 8080, .Mode = "release", .AgentToken = ""},
      .SOCKS5 = {.Host = "0.0.0.0",
                 .Port = 1080,
                 .MaxConnections = 10000,
                 .Timeout = 30,
                 .Upstream = "socks5",
                 .DrainTimeout = 30},
      .Database = {.Type = r.DbType,
                   .Host = "",
                   .Port = 0,
                   .User = "",
                   .Password = "",
                   .Database = "",
                   .SSLMode = "",
                   .Path = dbPath},
      .Redis = {.Enabled = r.RedisEnabled,
                .Host = r.RedisHost,
                .Port = r.RedisPort,
                .Password = r.RedisPassword,
                .DB = r.RedisDB},
      .Scheduler = {.Strategy = "least_latency",
                    .HealthCheckInterval = 60,
                    .UnlockCheckInterval = 300,
                    .NodeTimeout = 120,
                    .Probe = true},
      .Logging = {.Level = "info", .Output = "stdout", .File = ""},
      .Install = {.Installed = true},
  };
}

// The request's own checks, before anything is created (400 texts).
base::Status CheckRequest(const InstallRequest& body) {
  if (body.DbType != "sqlite" && body.DbType != "postgres") {
    return base::Error::New("数据库类型只能是 sqlite 或 postgres");
  }
  if (body.DbType == "postgres" && (body.PgHost.empty() || body.PgDatabase.empty())) {
    return base::Error::New("PostgreSQL 配置不完整");
  }
  return base::Ok();
}

// The directory the database file goes into, created when missing.
base::Status MakeDataDir(const std::string& dbPath) {
  const auto slash = dbPath.rfind('/');
  if (slash == std::string::npos) return base::Ok();
  if (auto s = MakeDirs(dbPath.substr(0, slash == 0 ? 1 : slash)); !s.ok()) {
    return base::Error::Wrap("创建数据目录失败", s.error());
  }
  return base::Ok();
}

// Opens and migrates the database, then stores the administrator and the
// install record. The connection is closed on return. Error texts are the 500
// answers.
base::Status SetUpDatabase(const InstallRequest& body, const std::string& dbPath) {
  auto opened = db::Database::Open(db::Dialect::kSQLite, dbPath);
  if (!opened.ok()) return base::Error::Wrap("数据库连接失败", opened.error());
  std::shared_ptr<db::Database> database = *opened;
  if (auto m = db::Migrate(*database); !m.ok()) return base::Error::Wrap("数据库迁移失败", m.error());
  return RecordInstallation(database, body);
}

http::Response Installed(const InstallRequest& body) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("admin_user")
      .String(body.AdminUser)
      .Key("db_type")
      .String(body.DbType)
      .Key("message")
      .String("安装成功")
      .Key("redis_enabled")
      .Bool(body.RedisEnabled)
      .EndObject();
  return http::Json(200, w.Take());
}

// One installation, from the bound request to the answer.
http::Response Install(const InstallRequest& body, base::Logger& logger) {
  if (auto s = CheckRequest(body); !s.ok()) return http::ErrorJson(400, s.error().text());
  const std::string dbPath = body.SqlitePath.empty() ? config::kDefaultDBPath : body.SqlitePath;
  if (auto s = MakeDataDir(dbPath); !s.ok()) return http::ErrorJson(500, s.error().text());
  // The data directory is made for either choice; only then is PostgreSQL refused.
  if (body.DbType != "sqlite") return http::ErrorJson(400, "PostgreSQL 支持需要额外配置，请使用 SQLite");
  if (auto s = SetUpDatabase(body, dbPath); !s.ok()) return http::ErrorJson(500, s.error().text());
  // The database is set up: a configuration that cannot be written is logged, not answered.
  if (auto s = config::Save(config::kConfigPath, InstalledConfig(body, dbPath)); !s.ok()) {
    logger.Error("保存配置文件失败", {base::Err(s.error())});
  }
  logger.Info(
      "安装完成",
      {{"db_type", body.DbType}, {"redis_enabled", body.RedisEnabled}, {"admin_user", body.AdminUser}});
  return Installed(body);
}

}  // namespace

base::Status RecordInstallation(std::shared_ptr<db::Database> database, const InstallRequest& body) {
  auto hash = base::HashPassword(body.AdminPass);
  if (!hash.ok()) return base::Error::New("密码加密失败");
  models::User admin;
  admin.Username = body.AdminUser;
  admin.PasswordHash = *hash;
  admin.Status = models::kUserActive;
  admin.TrafficQuota = 0;
  auto users = repository::NewUserRepository(database);
  if (auto s = users.Create(admin); !s.ok()) return base::Error::Wrap("创建管理员失败", s.error());

  models::InstallStatus status;
  status.Installed = true;
  status.DbType = body.DbType;
  status.RedisEnabled = body.RedisEnabled;
  status.AdminUser = body.AdminUser;
  status.PlatformName = body.PlatformName.empty() ? "Quorvel" : body.PlatformName;
  if (auto s = repository::CreateInstallStatus(*database, status); !s.ok()) {
    return base::Error::Wrap("保存安装状态失败", s.error());
  }
  return base::Ok();
}

http::Handler CheckInstall(std::shared_ptr<db::Database> database) {
  return [database](const http::Request&) {
    auto s = repository::FirstInstallStatus(*database);
    return http::Json(200, s.ok() && s->Installed ? R"({"installed":true})" : R"({"installed":false})");
  };
}

http::Handler DoInstall(Logger logger) {
  return [logger](const http::Request& req) {
    // Whole installations run one at a time, so two requests never interleave
    // their steps on the same database and configuration file. Once one has
    // succeeded the system has its administrator: a later request, until the
    // process restarts into normal operation, would add a second one for
    // whoever reaches the port first.
    static std::mutex installMu;
    static bool installed = false;  // guarded by installMu
    std::lock_guard lock(installMu);
    if (installed) return http::ErrorJson(409, "系统已安装");

    InstallRequest body;
    if (auto bound = http::Bind(req.body, kInstall, body); !bound.ok())
      return internal::BadBody(bound.error());
    http::Response resp = Install(body, *logger);
    if (resp.status == 200) installed = true;
    return resp;
  };
}

}  // namespace handler
