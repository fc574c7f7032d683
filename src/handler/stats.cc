#include <sys/stat.h>

#include "config/config.h"
#include "handler/handler.h"
#include "repository/repository.h"

namespace handler {
namespace {

http::Response NotInstalled() {
  return http::Json(200, R"({"installed":false})");
}

}  // namespace

http::Handler GetOverview() {
  return [](const http::Request&) {
    return http::Json(
        200,
        R"({"active_users":0,"online_nodes":0,"today_traffic":0,"total_nodes":0,"total_traffic":0,"total_users":0})");
  };
}

http::Handler GetTrafficStats() {
  return [](const http::Request&) { return http::Json(200, R"({"data":[]})"); };
}

http::Handler CheckInstall() {
  return [](const http::Request&) {
    struct stat st;
    if (::stat(config::kDefaultDBPath, &st) != 0) return NotInstalled();
    auto d = db::Database::OpenSQLiteReadOnly(config::kDefaultDBPath);
    if (!d.ok()) return NotInstalled();
    auto status = repository::FirstInstallStatus(**d);
    if (!status.ok() || !status->Installed) return NotInstalled();
    return http::Json(200, R"({"installed":true})");
  };
}

http::Handler GetInstallStatus(std::shared_ptr<db::Database> database) {
  return [database](const http::Request&) {
    if (!database) return NotInstalled();
    auto s = repository::FirstInstallStatus(*database);
    if (!s.ok()) return NotInstalled();
    base::JsonWriter w;
    w.BeginObject()
        .Key("admin_user")
        .String(s->AdminUser)
        .Key("db_type")
        .String(s->DbType)
        .Key("installed")
        .Bool(s->Installed)
        .Key("platform_name")
        .String(s->PlatformName)
        .Key("redis_enabled")
        .Bool(s->RedisEnabled)
        .EndObject();
    return http::Json(200, w.Take());
  };
}

}  // namespace handler
