#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/bcrypt.h"
#include "config/config.h"
#include "handler/handler.h"
#include "http/bind.h"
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

// mkdir -p with mode 0755 (before the process's file-creation mask).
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
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error::New("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("mkdir " + dir + ": not a directory");
  }
  return {};
}

config::Config InstalledConfig(const InstallRequest& r, const std::string& dbPath) {
  config::Config c;
  c.Server = {"0.0.0.0", 8080, "release"};
  c.SOCKS5 = {"0.0.0.0", 1080, 10000, 30};
  c.Database.Type = r.DbType;
  c.Database.Path = dbPath;
  c.Redis = {r.RedisEnabled, r.RedisHost, r.RedisPort, r.RedisPassword, r.RedisDB};
  c.Scheduler = {"least_latency", 60, 300, 120};
  c.Logging = {"info", "stdout", ""};
  c.Install.Installed = true;
  return c;
}

}  // namespace

http::Handler DoInstall(Logger logger) {
  return [logger](const http::Request& req) {
    // Whole installations run one at a time, so two requests never interleave
    // their steps on the same database and configuration file.
    static std::mutex installMu;
    std::lock_guard lock(installMu);

    InstallRequest body;
    if (auto err = http::Bind(req.body, kInstall, body)) return http::ErrorJson(400, *err);
    if (body.DbType != "sqlite" && body.DbType != "postgres") {
      return http::ErrorJson(400, "数据库类型只能是 sqlite 或 postgres");
    }
    if (body.DbType == "postgres" && (body.PgHost.empty() || body.PgDatabase.empty())) {
      return http::ErrorJson(400, "PostgreSQL 配置不完整");
    }
    const std::string dbPath = body.SqlitePath.empty() ? "data/proxy.db" : body.SqlitePath;
    const auto slash = dbPath.rfind('/');
    if (slash != std::string::npos) {
      if (auto s = MakeDirs(dbPath.substr(0, slash == 0 ? 1 : slash)); !s.ok()) {
        return http::ErrorJson(500, "创建数据目录失败: " + s.error().text());
      }
    }
    if (body.DbType != "sqlite") return http::ErrorJson(400, "PostgreSQL 支持需要额外配置，请使用 SQLite");

    auto opened = db::Database::Open(db::Dialect::kSQLite, dbPath);
    if (!opened.ok()) return http::ErrorJson(500, "数据库连接失败: " + opened.error().text());
    std::shared_ptr<db::Database> database = *opened;
    if (auto m = db::Migrate(*database); !m.ok())
      return http::ErrorJson(500, "数据库迁移失败: " + m.error().text());

    auto hash = base::HashPassword(body.AdminPass);
    if (!hash.ok()) return http::ErrorJson(500, "密码加密失败");
    models::User admin;
    admin.Username = body.AdminUser;
    admin.PasswordHash = *hash;
    admin.Status = "active";
    admin.TrafficQuota = 0;
    auto users = repository::NewUserRepository(database);
    if (auto s = users.Create(admin); !s.ok())
      return http::ErrorJson(500, "创建管理员失败: " + s.error().text());

    models::InstallStatus status;
    status.Installed = true;
    status.DbType = body.DbType;
    status.RedisEnabled = body.RedisEnabled;
    status.AdminUser = body.AdminUser;
    status.PlatformName = body.PlatformName.empty() ? "Quorvel" : body.PlatformName;
    if (auto s = repository::CreateInstallStatus(*database, status); !s.ok()) {
      return http::ErrorJson(500, "保存安装状态失败: " + s.error().text());
    }

    if (auto s = config::Save("configs/scheduler.yaml", InstalledConfig(body, dbPath)); !s.ok()) {
      logger->Error("保存配置文件失败", {base::Err(s.error())});
    }
    database.reset();
    logger->Info(
        "安装完成",
        {{"db_type", body.DbType}, {"redis_enabled", body.RedisEnabled}, {"admin_user", body.AdminUser}});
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
  };
}

}  // namespace handler
