#include "cmd/scheduler/api_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "auth/login_throttle.h"
#include "auth/password_checker.h"
#include "base/coding.h"
#include "base/json.h"
#include "base/net.h"
#include "cmd/scheduler/glue.h"
#include "cmd/scheduler/install_mode.h"
#include "cmd/scheduler/version.h"
#include "handler/handler.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/service.h"

namespace cmd {
namespace {

// Equal texts, in a time that depends on their lengths only: every byte of the
// longer one is looked at, so the answer time says nothing about how much of a
// guessed token was right.
bool SameToken(std::string_view given, std::string_view want) {
  unsigned diff = given.size() != want.size() ? 1u : 0u;
  const size_t n = std::max(given.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    const auto b = static_cast<unsigned char>(i < want.size() ? want[i] : 0);
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// The token of an "Authorization: Bearer <token>" header (scheme in any letter
// case), or nothing.
std::optional<std::string_view> BearerToken(const http::Request& req) {
  auto h = req.Header("Authorization");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() < kScheme.size() || !base::EqualFold(v.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return base::Trim(v.substr(kScheme.size()));
}

// The agent routes behind server.agent_token: with a token set, a request
// without exactly that bearer token answers 401 before its body is read; with
// none set they stay open.
http::Handler RequireAgentToken(std::string token, http::Handler next) {
  if (token.empty()) return next;
  return [token = std::move(token), next = std::move(next)](const http::Request& req) {
    auto given = BearerToken(req);
    if (!given || !SameToken(*given, token)) return http::ErrorJson(401, "未授权");
    return next(req);
  };
}

http::Response Version(const http::Request&) {
  base::JsonWriter w;
  w.BeginObject().Key("commit").String(kCommit).Key("version").String(kVersion).EndObject();
  return http::Json(200, w.Take());
}

}  // namespace

namespace {

// A negative setting reads as 0 (no limit, or the throttle off).
size_t Count(int64_t v) {
  return static_cast<size_t>(std::max<int64_t>(v, 0));
}

}  // namespace

auth::ThrottleOptions LoginThrottleOptions(const config::ServerConfig& s) {
  auth::ThrottleOptions o;
  o.limit = static_cast<int>(std::clamp<int64_t>(s.LoginFailLimit, 0, 1000000));
  o.window = std::chrono::seconds(std::clamp<int64_t>(s.LoginFailWindow, 0, 86400 * 365));
  o.delay = std::chrono::seconds(std::clamp<int64_t>(s.LoginFailDelay, 0, 86400));
  o.max_delay = std::chrono::seconds(std::clamp<int64_t>(s.LoginFailMaxDelay, 0, 86400));
  return o;
}

APIServer::APIServer(std::shared_ptr<const config::Config> cfg,
                     std::shared_ptr<repository::Repositories> repos, std::shared_ptr<db::Database> db,
                     std::shared_ptr<base::Logger> logger, boost::asio::io_context& io,
                     boost::asio::thread_pool& workers, std::shared_ptr<scheduler::NodeCache> cache,
                     Logins logins)
    : cfg_(std::move(cfg)),
      repos_(std::move(repos)),
      db_(std::move(db)),
      logger_(std::move(logger)),
      cache_(cache ? std::move(cache) : NewDatabaseNodeCache(repos_->NodeStats, logger_)),
      logins_(std::move(logins)),
      router_(std::make_unique<http::Router>()) {
  setupRoutes();
  http::ServerOptions options;
  options.recovery = http::Recovery::kJsonError;
  options.max_connections = Count(cfg_->Server.MaxConnections);
  options.max_connections_per_ip = Count(cfg_->Server.MaxConnectionsPerIP);
  auto log = logger_;
  options.on_panic = [log](const std::string& what, const std::string& stack) {
    log->Error("请求处理失败", {{"error", what}, {"panic_stack", stack}});
  };
  server_ = std::make_unique<http::Server>(
      io, workers, base::net::JoinHostPort(cfg_->Server.Host, cfg_->Server.Port), *router_, options);
}

APIServer::~APIServer() = default;

void APIServer::setupRoutes() {
  using namespace handler;
  auto& r = *router_;
  // One throttle of failed logins for every management route (shared with the
  // SOCKS5 front when the service passes its own), and one password checker.
  if (!logins_.throttle)
    logins_.throttle = std::make_shared<auth::LoginThrottle>(LoginThrottleOptions(cfg_->Server));
  if (!logins_.passwords) {
    logins_.passwords =
        std::make_shared<auth::PasswordChecker>(std::make_shared<auth::CredentialCache>(kLoginCacheUsers));
  }
  auto throttle = logins_.throttle;
  auto passwords = logins_.passwords;
  auto logins = passwords->shared_cache();
  // What the guard reads for every request, shared by every management route.
  auto admins = std::make_shared<AdminCache>(db_, repos_->User, logins);
  auto admin = [this, admins, throttle, passwords](http::Handler h) {
    return RequireAdmin(admins, logger_, throttle, passwords, std::move(h));
  };

  r.GET(
      "/health", [](const http::Request&) { return http::Json(200, R"({"status":"ok"})"); }, "health");
  r.GET("/api/v1/install/check", CheckInstall(db_), "CheckInstall");
  r.GET("/api/v1/install/status", GetInstallStatus(db_), "GetInstallStatus");
  r.GET("/api/v1/version", Version, "GetVersion");
  // On the API port only when no listener of its own is configured.
  if (cfg_->Server.MetricsListen.empty()) r.GET("/metrics", admin(ServeMetrics), "GetMetrics");

  r.GET("/api/v1/users", admin(ListUsers(repos_->User)), "ListUsers");
  r.POST("/api/v1/users", admin(CreateUser(repos_->User)), "CreateUser");
  r.GET("/api/v1/users/:id", admin(GetUser(repos_->User)), "GetUser");
  r.PUT("/api/v1/users/:id", admin(UpdateUser(repos_->User, db_, logins)), "UpdateUser");
  r.DELETE("/api/v1/users/:id", admin(DeleteUser(repos_->User, db_, logins)), "DeleteUser");

  r.GET("/api/v1/nodes", admin(ListNodes(repos_->Node)), "ListNodes");
  r.POST("/api/v1/nodes", admin(CreateNode(repos_->Node)), "CreateNode");
  r.GET("/api/v1/nodes/:id", admin(GetNode(repos_->Node)), "GetNode");
  r.PUT("/api/v1/nodes/:id", admin(UpdateNode(repos_->Node)), "UpdateNode");
  r.DELETE("/api/v1/nodes/:id", admin(DeleteNode(repos_->Node)), "DeleteNode");
  r.POST("/api/v1/nodes/:id/refresh-ip", admin(RefreshNodeIP(logger_)), "RefreshNodeIP");

  // The agents authenticate with server.agent_token when one is set.
  auto agent = [this](http::Handler h) { return RequireAgentToken(cfg_->Server.AgentToken, std::move(h)); };
  r.POST("/api/v1/agent/heartbeat", agent(AgentHeartbeat(repos_->Node, cache_, logger_)), "AgentHeartbeat");
  r.POST("/api/v1/agent/unlock/report",
         agent(ReportUnlockStatus(repos_->UnlockStatus, repos_->Node, logger_)), "ReportUnlockStatus");
  r.POST("/api/v1/agent/ip/change/result", agent(ReportIPChange(repos_->Node, repos_->IPChangeLog, logger_)),
         "ReportIPChange");

  r.GET("/api/v1/rules", admin(ListRules(repos_->IPRefreshRule)), "ListRules");
  r.POST("/api/v1/rules", admin(CreateRule(repos_->IPRefreshRule)), "CreateRule");
  r.GET("/api/v1/rules/:id", admin(GetRule(repos_->IPRefreshRule)), "GetRule");
  r.PUT("/api/v1/rules/:id", admin(UpdateRule(repos_->IPRefreshRule)), "UpdateRule");
  r.DELETE("/api/v1/rules/:id", admin(DeleteRule(repos_->IPRefreshRule)), "DeleteRule");

  r.GET("/api/v1/stats/overview", admin(GetOverview(repos_->Traffic)), "GetOverview");
  r.GET("/api/v1/stats/traffic", admin(GetTrafficStats(repos_->Traffic)), "GetTrafficStats");

  // The web console, when web/dist is there: a GET or HEAD outside /api/ that no
  // route takes gets the front-end's files as install mode serves them. Paths
  // under /api/ and every other method keep the plain 404, and without web/dist
  // nothing changes.
  r.SetFallback([](const http::Request& req) {
    const bool api = req.path == "/api" || req.path.starts_with("/api/");
    if ((req.method == "GET" || req.method == "HEAD") && !api && WebDistPresent()) return ServeWebDist(req);
    return http::NotFound();
  });
}

base::Status APIServer::Start() {
  return server_->Start();
}

base::Status APIServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return server_->Shutdown(deadline);
}

uint16_t APIServer::port() const {
  return server_->port();
}

void APIServer::SetConnectionContexts(std::vector<boost::asio::io_context*> contexts) {
  server_->SetConnectionContexts(std::move(contexts));
}

base::Result<std::shared_ptr<APIServer>> NewAPIServer(
    std::shared_ptr<const config::Config> cfg, std::shared_ptr<repository::Repositories> repos,
    std::shared_ptr<db::Database> db, std::shared_ptr<base::Logger> logger, boost::asio::io_context& io,
    boost::asio::thread_pool& workers, std::shared_ptr<scheduler::NodeCache> cache, Logins logins) {
  QV_RETURN_IF_ERROR(http::SetMode(cfg->Server.Mode));
  return std::make_shared<APIServer>(std::move(cfg), std::move(repos), std::move(db), std::move(logger), io,
                                     workers, std::move(cache), std::move(logins));
}

http::Response ServeMetrics(const http::Request&) {
  http::Response resp;
  resp.content_type = std::string(metrics::kContentType);
  resp.body = metrics::Service().registry.Render();
  return resp;
}

bool IsServerClosed(const base::Error& err) {
  return err.Is(http::ErrServerClosed);
}

}  // namespace cmd
