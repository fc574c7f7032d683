#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "auth/login_throttle.h"
#include "auth/password_checker.h"
#include "base/bcrypt.h"
#include "handler/handler.h"
#include "models/models.h"
#include "repository/administrators.h"

namespace handler {
namespace {

std::optional<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

http::Response Unauthorized() {
  http::Response r = http::ErrorJson(401, "未授权");
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Quorvel\", charset=\"UTF-8\"");
  return r;
}

// The user name and password of a "Basic" Authorization header.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const http::Request& req) {
  auto h = req.Header("Authorization");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  constexpr std::string_view kScheme = "basic ";
  if (v.size() < kScheme.size() || !http::EqualFold(v.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  auto decoded = Base64Decode(v);
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// Everything an asynchronous check needs after the head is gone.
struct Attempt {
  std::string name;
  std::string password;
  std::string remote;    // the client as the log writes it
  std::string remoteIP;  // as the throttle counts it
  bool offered = false;  // an Authorization header came
};

struct AdminGuard {
  std::shared_ptr<AdminCache> admins;
  Logger logger;
  std::shared_ptr<auth::LoginThrottle> throttle;
  std::shared_ptr<auth::PasswordChecker> passwords;

  http::Response Refuse(const Attempt& a) const {
    logger->Warn("管理员认证失败", {{"client", a.remote}, {"username", a.name}});
    if (throttle && a.offered) throttle->Failed(a.remoteIP);
    return Unauthorized();
  }
  std::optional<http::Response> Admit(const Attempt& a) const {
    if (throttle) throttle->Succeeded(a.remoteIP);
    return std::nullopt;
  }
  // The password against what the cache says of the name: a verified password
  // is taken here; everything else goes to bcrypt on the checker's pool (a name
  // that is no active administrator against the dummy hash), whose thread gives
  // the verdict.
  void Decide(const std::shared_ptr<Attempt>& a, const AdminCache::Admin& admin,
              const http::Verdict& verdict) const {
    if (admin.eligible && passwords->Cached(a->name, admin.hash, a->password)) return verdict(Admit(*a));
    auto self = *this;
    passwords->CheckAsync(
        a->name, admin.eligible, admin.eligible ? admin.hash : std::string(), a->password,
        [self, a, verdict](std::exception_ptr error, bool matched) {
          if (error) {
            self.logger->Error("密码校验失败", {{"client", a->remote}, {"username", a->name}});
            return verdict(http::ErrorJson(500, "服务器内部错误"));
          }
          verdict(matched ? self.Admit(*a) : std::optional<http::Response>(self.Refuse(*a)));
        });
  }
};

}  // namespace

AdminCache::AdminCache(std::shared_ptr<db::Database> db, UserRepository users,
                       std::shared_ptr<auth::CredentialCache> logins, std::chrono::nanoseconds maxAge,
                       size_t capacity)
    : db_(std::move(db)),
      users_(std::move(users)),
      logins_(std::move(logins)),
      maxAge_(maxAge),
      capacity_(capacity) {}

uint64_t AdminCache::Generation() const {
  return logins_ ? logins_->generation() : 0;
}

bool AdminCache::Fresh(Clock::time_point at, uint64_t generation, Clock::time_point now) const {
  return generation == Generation() && now - at < maxAge_;
}

AdminCache::Admin AdminCache::Decide(const models::User& user, const std::string& installAdmin,
                                     const std::vector<std::string>& listed) {
  Admin a;
  if (user.Status != models::kUserActive) return a;
  const bool named = !installAdmin.empty() && user.Username == installAdmin;
  a.eligible = named || std::find(listed.begin(), listed.end(), user.Username) != listed.end();
  if (a.eligible) a.hash = user.PasswordHash;
  return a;
}

std::optional<AdminCache::Admin> AdminCache::Peek(const std::string& name) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (!haveDirectory_ || !Fresh(directoryAt_, directoryGeneration_, now)) return std::nullopt;
  auto it = rows_.find(name);
  if (it == rows_.end() || !Fresh(it->second.at, it->second.generation, now)) return std::nullopt;
  return Decide(it->second.user, installAdmin_, listed_);
}

base::Result<AdminCache::Admin> AdminCache::Load(const std::string& name) {
  // The generation is read before the rows: a change that lands between the
  // read and the store leaves them marked stale.
  const uint64_t generation = Generation();
  const auto at = Clock::now();
  std::string installAdmin;
  std::vector<std::string> listed;
  bool reload = true;
  {
    std::lock_guard lock(mu_);
    if (haveDirectory_ && Fresh(directoryAt_, directoryGeneration_, at)) {
      reload = false;
      installAdmin = installAdmin_;
      listed = listed_;
    }
  }
  if (reload) {
    // The administrator is the first install record's admin_user, or a user
    // listed in the administrators table.
    auto install = repository::FirstInstallStatus(*db_);
    if (!install.ok() && !install.error().Is(db::ErrNotFound)) return install.error();
    if (install.ok()) installAdmin = install->AdminUser;
    QV_ASSIGN_OR_RETURN(listed, repository::AdministratorRepository(db_).Names());
  }
  auto user = users_.FindByUsername(name);
  if (!user.ok() && !user.error().Is(db::ErrNotFound)) return user.error();

  std::lock_guard lock(mu_);
  if (reload) {
    haveDirectory_ = true;
    installAdmin_ = installAdmin;
    listed_ = listed;
    directoryAt_ = at;
    directoryGeneration_ = generation;
  }
  if (!user.ok()) {
    rows_.erase(name);
    return Admin{};
  }
  if (rows_.size() >= capacity_ && rows_.find(name) == rows_.end()) {
    // Full: what is stale goes, and when nothing is, everything (the rows are
    // re-read within a second anyway).
    std::erase_if(rows_, [&](const auto& kv) { return !Fresh(kv.second.at, kv.second.generation, at); });
    if (rows_.size() >= capacity_) rows_.clear();
  }
  Admin decided = Decide(*user, installAdmin, listed);
  if (capacity_ > 0) rows_.insert_or_assign(name, Row{std::move(*user), at, generation});
  return decided;
}

http::Guarded RequireAdmin(std::shared_ptr<AdminCache> admins, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle,
                           std::shared_ptr<auth::PasswordChecker> passwords, http::Handler next) {
  http::Guard guard;
  guard.pause = [throttle](const http::Request& req) {
    if (!throttle || !req.Header("Authorization")) return std::chrono::milliseconds(0);
    return throttle->Delay(req.RemoteIP());
  };
  AdminGuard g{std::move(admins), std::move(logger), std::move(throttle), std::move(passwords)};
  guard.start = [g](const http::Request& req, const http::Offloader& offload, http::Verdict verdict) {
    auto a = std::make_shared<Attempt>();
    a->remote = req.remote;
    a->remoteIP = req.RemoteIP();
    a->offered = req.Header("Authorization").has_value();
    auto creds = BasicCredentials(req);
    if (!creds) return verdict(g.Refuse(*a));
    a->name = std::move(creds->first);
    a->password = std::move(creds->second);
    if (auto known = g.admins->Peek(a->name)) return g.Decide(a, *known, verdict);
    offload([g, a, verdict] {
      auto loaded = g.admins->Load(a->name);
      if (!loaded.ok()) {
        // An outage, not a wrong password: not counted against the client.
        g.logger->Error("读取管理员失败", {base::Err(loaded.error()), {"client", a->remote}});
        return verdict(http::ErrorJson(503, "数据库不可用"));
      }
      g.Decide(a, *loaded, verdict);
    });
  };
  return http::Guarded{std::move(guard), std::move(next)};
}

http::Guarded RequireAdmin(std::shared_ptr<db::Database> database, UserRepository users, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle, http::Handler next) {
  return RequireAdmin(std::move(database), std::move(users), std::move(logger), std::move(throttle), nullptr,
                      std::move(next));
}

http::Guarded RequireAdmin(std::shared_ptr<db::Database> database, UserRepository users, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle,
                           std::shared_ptr<auth::PasswordChecker> passwords, http::Handler next) {
  // Only a request that offers credentials is a login attempt: one without
  // them costs no bcrypt check and guesses nothing, so it is neither paused
  // nor counted (a browser's first, unauthenticated request stays free).
  http::Guard guard;
  guard.pause = [throttle](const http::Request& req) {
    if (!throttle || !req.Header("Authorization")) return std::chrono::milliseconds(0);
    return throttle->Delay(req.RemoteIP());
  };
  guard.check = [database, users, logger, throttle,
                 passwords](const http::Request& req) -> std::optional<http::Response> {
    auto creds = BasicCredentials(req);
    // Every refusal is a warning with the address and the name tried: the
    // password stays out of the log, whatever was sent.
    const auto refuse = [&] {
      logger->Warn("管理员认证失败", {{"client", req.remote}, {"username", creds ? creds->first : ""}});
      if (throttle && req.Header("Authorization")) throttle->Failed(req.RemoteIP());
      return Unauthorized();
    };
    // A lookup that fails for any reason but a missing row is an outage, and
    // not counted against the client.
    const auto unavailable = [&](const base::Error& err) {
      logger->Error("读取管理员失败", {base::Err(err), {"client", req.remote}});
      return http::ErrorJson(503, "数据库不可用");
    };
    if (!creds) return refuse();
    // The administrator is the first install record's admin_user, or a user
    // listed in the administrators table.
    auto install = repository::FirstInstallStatus(*database);
    if (!install.ok() && !install.error().Is(db::ErrNotFound)) return unavailable(install.error());
    const bool named = install.ok() && !install->AdminUser.empty() && creds->first == install->AdminUser;
    auto admin = users.FindByUsername(creds->first);
    if (!admin.ok() && !admin.error().Is(db::ErrNotFound)) return unavailable(admin.error());
    bool eligible = admin.ok() && admin->Status == models::kUserActive;
    if (eligible && !named) {
      auto listed = repository::AdministratorRepository(database).Contains(admin->ID);
      if (!listed.ok()) return unavailable(listed.error());
      eligible = *listed;
    }
    // A name that is no active administrator costs the same bcrypt check as a
    // wrong password (against the checker's dummy hash), so that the time of
    // the answer does not tell which names exist.
    bool matched = false;
    if (!passwords) {
      matched = eligible && base::VerifyPassword(admin->PasswordHash, creds->second);
    } else {
      const std::string_view hash = eligible ? std::string_view(admin->PasswordHash) : std::string_view();
      // A password verified a moment ago is taken on this thread; everything
      // else waits for bcrypt on the checker's own pool.
      matched = (eligible && passwords->Cached(creds->first, hash, creds->second)) ||
                passwords->CheckOnPool(creds->first, eligible, hash, creds->second);
    }
    if (!matched) return refuse();
    if (throttle) throttle->Succeeded(req.RemoteIP());
    return std::nullopt;
  };
  return http::Guarded{std::move(guard), std::move(next)};
}

}  // namespace handler
