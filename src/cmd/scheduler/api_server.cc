#include "cmd/scheduler/api_server.h"

#include "handler/handler.h"
#include "http/router.h"
#include "http/server.h"

namespace cmd {

APIServer::APIServer(std::shared_ptr<const config::Config> cfg_,
                     std::shared_ptr<repository::Repositories> repos_, std::shared_ptr<db::Database> db_,
                     std::shared_ptr<base::Logger> logger_, boost::asio::io_context& io,
                     boost::asio::thread_pool& workers)
    : cfg(std::move(cfg_)),
      repos(std::move(repos_)),
      db(std::move(db_)),
      logger(std::move(logger_)),
      router(std::make_unique<http::Router>()) {
  setupRoutes();
  http::ServerOptions options;
  options.recovery = http::Recovery::kJsonError;
  auto log = logger;
  options.on_panic = [log](const std::string& what, const std::string& stack) {
    log->Error("请求处理失败", {{"error", what}, {"panic_stack", stack}});
  };
  server = std::make_unique<http::Server>(
      io, workers, cfg->Server.Host + ":" + std::to_string(cfg->Server.Port), *router, options);
}

APIServer::~APIServer() = default;

void APIServer::setupRoutes() {
  using namespace handler;
  auto& r = *router;
  auto admin = [this](http::Handler h) { return RequireAdmin(db, repos->User, std::move(h)); };

  r.GET(
      "/health", [](const http::Request&) { return http::Json(200, R"({"status":"ok"})"); }, "health");
  r.GET("/api/v1/install/check", CheckInstall(), "CheckInstall");
  r.GET("/api/v1/install/status", GetInstallStatus(db), "GetInstallStatus");

  r.GET("/api/v1/users", admin(ListUsers(repos->User)), "ListUsers");
  r.POST("/api/v1/users", admin(CreateUser(repos->User)), "CreateUser");
  r.GET("/api/v1/users/:id", admin(GetUser(repos->User)), "GetUser");
  r.PUT("/api/v1/users/:id", admin(UpdateUser(repos->User)), "UpdateUser");
  r.DELETE("/api/v1/users/:id", admin(DeleteUser(repos->User)), "DeleteUser");

  r.GET("/api/v1/nodes", admin(ListNodes(repos->Node)), "ListNodes");
  r.POST("/api/v1/nodes", admin(CreateNode(repos->Node)), "CreateNode");
  r.GET("/api/v1/nodes/:id", admin(GetNode(repos->Node)), "GetNode");
  r.PUT("/api/v1/nodes/:id", admin(UpdateNode(repos->Node)), "UpdateNode");
  r.DELETE("/api/v1/nodes/:id", admin(DeleteNode(repos->Node)), "DeleteNode");
  r.POST("/api/v1/nodes/:id/refresh-ip", admin(RefreshNodeIP(logger)), "RefreshNodeIP");

  // The agents send no credentials.
  r.POST("/api/v1/agent/heartbeat", AgentHeartbeat(repos->Node, logger), "AgentHeartbeat");
  r.POST("/api/v1/agent/unlock/report", ReportUnlockStatus(repos->UnlockStatus, repos->Node, logger),
         "ReportUnlockStatus");
  r.POST("/api/v1/agent/ip/change/result", ReportIPChange(repos->Node, repos->IPChangeLog, logger),
         "ReportIPChange");

  r.GET("/api/v1/rules", admin(ListRules(repos->IPRefreshRule)), "ListRules");
  r.POST("/api/v1/rules", admin(CreateRule(repos->IPRefreshRule)), "CreateRule");
  r.GET("/api/v1/rules/:id", admin(GetRule(repos->IPRefreshRule)), "GetRule");
  r.PUT("/api/v1/rules/:id", admin(UpdateRule(repos->IPRefreshRule)), "UpdateRule");
  r.DELETE("/api/v1/rules/:id", admin(DeleteRule(repos->IPRefreshRule)), "DeleteRule");

  r.GET("/api/v1/stats/overview", admin(GetOverview()), "GetOverview");
  r.GET("/api/v1/stats/traffic", admin(GetTrafficStats()), "GetTrafficStats");
}

base::Status APIServer::Start() {
  return server->Start();
}

base::Status APIServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return server->Shutdown(deadline);
}

uint16_t APIServer::port() const {
  return server->port();
}

base::Result<std::shared_ptr<APIServer>> NewAPIServer(std::shared_ptr<const config::Config> cfg,
                                                      std::shared_ptr<repository::Repositories> repos,
                                                      std::shared_ptr<db::Database> db,
                                                      std::shared_ptr<base::Logger> logger,
                                                      boost::asio::io_context& io,
                                                      boost::asio::thread_pool& workers) {
  if (auto s = http::SetMode(cfg->Server.Mode); !s.ok()) return s.error();
  return std::make_shared<APIServer>(std::move(cfg), std::move(repos), std::move(db), std::move(logger), io,
                                     workers);
}

bool IsServerClosed(const base::Error& err) {
  return err.Is(http::ErrServerClosed);
}

}  // namespace cmd
