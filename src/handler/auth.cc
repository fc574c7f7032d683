#include <chrono>
#include <optional>
#include <string>

#include "auth/login_throttle.h"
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

}  // namespace

http::Guarded RequireAdmin(std::shared_ptr<db::Database> database, UserRepository users, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle, http::Handler next) {
  // Only a request that offers credentials is a login attempt: one without
  // them costs no bcrypt check and guesses nothing, so it is neither paused
  // nor counted (a browser's first, unauthenticated request stays free).
  http::Guard guard;
  guard.pause = [throttle](const http::Request& req) {
    if (!throttle || !req.Header("Authorization")) return std::chrono::milliseconds(0);
    return throttle->Delay(req.RemoteIP());
  };
  guard.check = [database, users, logger,
                 throttle](const http::Request& req) -> std::optional<http::Response> {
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
    if (!admin.ok()) return admin.error().Is(db::ErrNotFound) ? refuse() : unavailable(admin.error());
    if (admin->Status != models::kUserActive) return refuse();
    if (!named) {
      auto listed = repository::AdministratorRepository(database).Contains(admin->ID);
      if (!listed.ok()) return unavailable(listed.error());
      if (!*listed) return refuse();
    }
    if (!base::VerifyPassword(admin->PasswordHash, creds->second)) return refuse();
    if (throttle) throttle->Succeeded(req.RemoteIP());
    return std::nullopt;
  };
  return http::Guarded{std::move(guard), std::move(next)};
}

}  // namespace handler
