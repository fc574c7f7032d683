/*
 * Answers with the overview figures, the daily traffic and the state of the installation, all as
 * JSON. The two traffic handlers query the repository they were given and report its failure as
 * 500. The two installation handlers turn a failed lookup into a plain "not installed" instead.
 * One of them opens the default database file for each request, the other uses a shared connection
 * that may be null.
 */
#include <sys/stat.h>

#include <chrono>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "handler/handler.h"
#include "handler/internal/common.h"
#include "repository/repository.h"

namespace handler {
namespace {

// Sent with status 200, so a caller has to read the field and not the status code.
http::Response NotInstalled() {
  return http::Json(200, R"({"installed":false})");
}

// The days that GetTrafficStats covers: today (UTC) and the 29 before it.
constexpr int64_t kTrafficDays = 30;

}  // namespace

http::Handler GetOverview(TrafficRepository repo) {
  return [repo](const http::Request&) {
    auto f = repo.Overview(base::Time::Now());
    if (!f.ok()) return http::ErrorJson(500, f.error().text());
    base::JsonWriter w;
    w.BeginObject()
        .Key("active_users")
        .Int(f->ActiveUsers)
        .Key("online_nodes")
        .Int(f->OnlineNodes)
        .Key("today_traffic")
        .Int(f->TodayTraffic)
        .Key("total_nodes")
        .Int(f->TotalNodes)
        .Key("total_traffic")
        .Int(f->TotalTraffic)
        .Key("total_users")
        .Int(f->TotalUsers)
        .EndObject();
    return http::Json(200, w.Take());
  };
}

http::Handler GetTrafficStats(TrafficRepository repo) {
  return [repo](const http::Request& req) {
    std::optional<uint64_t> user;
    // A user_id that does not parse is refused rather than dropped, so a mistyped id never yields
    // figures for no particular user.
    if (auto given = req.Query("user_id")) {
      auto id = http::ParseID(*given);
      if (!id) return internal::BadID();
      user = *id;
    }
    // Today counts as one of the days, hence the minus 1: on 30 March the start is 29 days back, 1
    // March, which makes 30 days.
    const std::string since =
        repository::UTCDay(base::Time::Now().Add(-std::chrono::hours(24) * (kTrafficDays - 1)));
    auto days = repo.Daily(since, user);
    if (!days.ok()) return http::ErrorJson(500, days.error().text());
    base::JsonWriter w;
    w.BeginObject().Key("data").BeginArray();
    for (const auto& d : *days) {
      w.BeginObject()
          .Key("date")
          .String(d.Day)
          .Key("bytes_up")
          .Int(d.BytesUp)
          .Key("bytes_down")
          .Int(d.BytesDown)
          .EndObject();
    }
    w.EndArray().EndObject();
    return http::Json(200, w.Take());
  };
}

http::Handler CheckInstall() {
  return [](const http::Request&) {
    struct stat st;
    // Opened anew on each request, so an installation finished while the process runs shows at the
    // next call. A missing file is answered before any open is tried.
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
    // A null database is a valid argument and must be caught before the dereference below.
    if (!database) return NotInstalled();
    auto s = repository::FirstInstallStatus(*database);
    if (!s.ok()) return NotInstalled();
    // A stored record is reported with its own Installed value, so "installed": false can come
    // alone or together with the other four keys.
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
