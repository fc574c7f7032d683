#include <algorithm>
#include <charconv>

#include "auth/credential_cache.h"
#include "base/bcrypt.h"
#include "handler/handler.h"
#include "handler/internal/common.h"
#include "http/bind.h"

namespace handler {
namespace {

using internal::BadID;
using internal::PathID;
using internal::Record;

const http::Binding<CreateUserRequest> kCreateUser{
    {"username", "Username", &CreateUserRequest::Username, http::Required},
    {"password", "Password", &CreateUserRequest::Password, http::Required},
    {"traffic_quota", "TrafficQuota", &CreateUserRequest::TrafficQuota},
    {"expire_days", "ExpireDays", &CreateUserRequest::ExpireDays},
    {"node_group_id", "NodeGroupID", &CreateUserRequest::NodeGroupID},
};

const http::Binding<UpdateUserRequest> kUpdateUser{
    {"password", "Password", &UpdateUserRequest::Password},
    {"traffic_quota", "TrafficQuota", &UpdateUserRequest::TrafficQuota},
    {"expire_days", "ExpireDays", &UpdateUserRequest::ExpireDays},
    {"node_group_id", "NodeGroupID", &UpdateUserRequest::NodeGroupID},
    {"status", "Status", &UpdateUserRequest::Status},
};

// A decimal integer with an optional sign; anything else (empty, "abc", "1.5",
// out of range) counts as 0.
int64_t QueryInt(const http::Request& req, std::string_view key, std::string_view absent) {
  std::string_view s = req.Query(key).value_or(absent);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0;
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The expiry `days` calendar days from now, kept within the years 1 to 9999:
// timestamps beyond them are stored but cannot be read back (the stored text
// of year 12026 reads as the zero time). The bounds stay inside those years in
// every zone offset of the time-zone rules, old local mean times included, so
// a database that prints times in a zone other than the service's still
// writes a year the time parser reads.
base::Time ExpiryAfter(int64_t days) {
  static constexpr base::Time kLatest = base::Time::FromUnix(253402250399);    // 9999-12-31T09:59:59Z
  static constexpr base::Time kEarliest = base::Time::FromUnix(-62135510400);  // 0001-01-02T00:00:00Z
  return std::clamp(base::Time::Now().AddDays(days), kEarliest, kLatest);
}

// Whether the user with this id is the administrator of the install record.
// No install record, or no live user of its name, protects nobody.
base::Result<bool> IsInstallAdmin(db::Database& database, const UserRepository& repo, uint64_t id) {
  auto install = repository::FirstInstallStatus(database);
  if (!install.ok()) {
    if (install.error().Is(db::ErrNotFound)) return false;
    return install.error();
  }
  auto admin = repo.FindByUsername(install->AdminUser);
  if (!admin.ok()) {
    if (admin.error().Is(db::ErrNotFound)) return false;
    return admin.error();
  }
  return admin->ID == id;
}

http::Response AdminProtected() {
  return http::ErrorJson(400, "不能删除或停用管理员");
}

}  // namespace

http::Handler ListUsers(UserRepository repo) {
  return [repo](const http::Request& req) {
    const int64_t page = QueryInt(req, "page", "1");
    const int64_t size = QueryInt(req, "page_size", "20");
    // Wrapping arithmetic: absurd page numbers give an absurd offset, never undefined behaviour.
    const int64_t offset =
        static_cast<int64_t>(static_cast<uint64_t>(size) * (static_cast<uint64_t>(page) - 1));
    auto list = repo.List(offset, size);
    if (!list.ok()) return http::ErrorJson(500, list.error().text());
    base::JsonWriter w;
    w.BeginObject().Key("data").BeginArray();
    for (const auto& u : list->first) models::WriteJson(w, u);
    w.EndArray().Key("page").Int(page).Key("page_size").Int(size).Key("total").Int(list->second).EndObject();
    return http::Json(200, w.Take());
  };
}

http::Handler CreateUser(UserRepository repo) {
  return [repo](const http::Request& req) {
    CreateUserRequest body;
    if (auto bound = http::Bind(req.body, kCreateUser, body); !bound.ok())
      return internal::BadBody(bound.error());
    auto hash = base::HashPassword(body.Password);
    if (!hash.ok()) return http::ErrorJson(500, "密码加密失败");
    models::User user;
    user.Username = body.Username;
    user.PasswordHash = *hash;
    user.TrafficQuota = body.TrafficQuota;
    user.TrafficUsed = 0;
    user.NodeGroupID = body.NodeGroupID;
    user.Status = models::kUserActive;
    if (body.ExpireDays > 0) user.ExpireAt = ExpiryAfter(body.ExpireDays);
    if (auto s = repo.Create(user); !s.ok()) return http::ErrorJson(500, s.error().text());
    return Record(201, user);
  };
}

http::Handler GetUser(UserRepository repo) {
  return internal::GetByID(std::move(repo), "用户不存在");
}

http::Handler UpdateUser(UserRepository repo, std::shared_ptr<db::Database> database,
                         std::shared_ptr<auth::CredentialCache> logins) {
  return [repo, database, logins](const http::Request& req) {
    auto id = PathID(req);
    if (!id) return BadID();
    auto found = repo.FindByID(*id);
    if (!found.ok()) return http::ErrorJson(404, "用户不存在");
    models::User user = std::move(*found);
    UpdateUserRequest body;
    if (auto bound = http::Bind(req.body, kUpdateUser, body); !bound.ok())
      return internal::BadBody(bound.error());
    // Checked before the costly hash: a refused request writes nothing.
    if (body.Status && *body.Status != models::kUserActive) {
      auto admin = IsInstallAdmin(*database, repo, user.ID);
      if (!admin.ok()) return http::ErrorJson(500, admin.error().text());
      if (*admin) return AdminProtected();
    }
    // Only the columns the request changes are written, on the row as it is now:
    // a disable or a deletion that lands while bcrypt runs is not undone.
    std::vector<std::string_view> columns;
    if (body.Password) {
      auto hash = base::HashPassword(*body.Password);
      if (!hash.ok()) return http::ErrorJson(500, "密码加密失败");
      user.PasswordHash = *hash;
      columns.emplace_back("password_hash");
    }
    if (body.TrafficQuota) {
      user.TrafficQuota = *body.TrafficQuota;
      columns.emplace_back("traffic_quota");
    }
    if (body.ExpireDays) {
      user.ExpireAt = ExpiryAfter(*body.ExpireDays);
      columns.emplace_back("expire_at");
    }
    if (body.NodeGroupID) {
      user.NodeGroupID = *body.NodeGroupID;
      columns.emplace_back("node_group_id");
    }
    if (body.Status) {
      user.Status = *body.Status;
      columns.emplace_back("status");
    }
    if (auto s = repo.Update(user, columns); !s.ok()) {
      if (s.error().Is(db::ErrNotFound)) return http::ErrorJson(404, "用户不存在");
      return http::ErrorJson(500, s.error().text());
    }
    if (logins && (body.Password || body.Status)) logins->Invalidate(user.Username);
    return Record(200, user);
  };
}

http::Handler DeleteUser(UserRepository repo, std::shared_ptr<db::Database> database,
                         std::shared_ptr<auth::CredentialCache> logins) {
  return [repo, database, logins](const http::Request& req) {
    auto id = PathID(req);
    if (!id) return BadID();
    // A database that cannot say who the administrator is deletes nobody.
    auto admin = IsInstallAdmin(*database, repo, *id);
    if (!admin.ok()) return http::ErrorJson(500, admin.error().text());
    if (*admin) return AdminProtected();
    // The name, for the cache: a row that cannot be read drops every entry.
    auto doomed = logins ? repo.FindByID(*id) : base::Result<models::User>(db::ErrNotFound);
    if (auto s = repo.Delete(*id); !s.ok()) return http::ErrorJson(500, s.error().text());
    if (logins) {
      if (doomed.ok()) {
        logins->Invalidate(doomed->Username);
      } else {
        logins->Clear();
      }
    }
    return internal::Deleted();
  };
}

}  // namespace handler
