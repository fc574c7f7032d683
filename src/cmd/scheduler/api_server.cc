#include "cmd/scheduler/api_server.h"

#include "handler/handler.h"
#include "http/router.h"
#include "http/server.h"

namespace cmd {

APIServer::APIServer(std::shared_ptr<const config::Config> cfg,
                     std::shared_ptr<repository::Repositories> repos, std::shared_ptr<db::Database> db,
                     std::shared_ptr<base::Logger> logger, boost::asio::io_context& io,
                     boost::asio::thread_pool& workers)
    : cfg_(std::move(cfg)),
      repos_(std::move(repos)),
      db_(std::move(db)),
      logger_(std::move(logger)),
      router_(std::make_unique<http::Router>()) {
  setupRoutes();
  http::ServerOptions options;
  options.recovery = http::Recovery::kJsonError;
  auto log = logger_;
  options.on_panic = [log](const std::string& what, const std::string& stack) {
    log->Error("请求处理失败", {{"error", what}, {"panic_stack", stack}});
  };
  server_ = std::make_unique<http::Server>(
      io, workers, cfg_->Server.Host + ":" + std::to_string(cfg_->Server.Port), *router_, options);
}

APIServer::~APIServer() = default;

void APIServer::setupRoutes() {
  using namespace handler;
  auto& r = *router_;
  auto admin = [this](http::Handler h) { return RequireAdmin(db_, repos_->User, std::move(h)); };

  r.GET(
      "/health", [](const http::Request&) { return http::Json(200, R"({"status":"ok"})"); }, "health");
  r.GET("/api/v1/install/check", CheckInstall(), "CheckInstall");
  r.GET("/api/v1/install/status", GetInstallStatus(db_), "GetInstallStatus");

  r.GET("/api/v1/users", admin(ListUsers(repos_->User)), "ListUsers");
  r.POST("/api/v1/users", admin(CreateUser(repos_->User)), "CreateUser");
  r.GET("/api/v1/users/:id", admin(GetUser(repos_->User)), "GetUser");
  r.PUT("/api/v1/users/:id", admin(UpdateUser(repos_->User)), "UpdateUser");
  r.DELETE("/api/v1/users/:id", admin(DeleteUser(repos_->User)), "DeleteUser");

  r.GET("/api/v1/nodes", admin(ListNodes(repos_->Node)), "ListNodes");
  r.POST("/api/v1/nodes", admin(CreateNode(repos_->Node)), "CreateNode");
  r.GET("/api/v1/nodes/:id", admin(GetNode(repos_->Node)), "GetNode");
  r.PUT("/api/v1/nodes/:id", admin(UpdateNode(repos_->Node)), "UpdateNode");
  r.DELETE("/api/v1/nodes/:id", admin(DeleteNode(repos_->Node)), "DeleteNode");
  r.POST("/api/v1/nodes/:id/refresh-ip", admin(RefreshNodeIP(logger_)), "RefreshNodeIP");

  // The agents send no credentials.
  r.POST("/api/v1/agent/heartbeat", AgentHeartbeat(repos_->Node, logger_), "AgentHeartbeat");
  r.POST("/api/v1/agent/unlock/report", ReportUnlockStatus(repos_->UnlockStatus, repos_->Node, logger_),
         "ReportUnlockStatus");
  r.POST("/api/v1/agent/ip/change/result", ReportIPChange(repos_->Node, repos_->IPChangeLog, logger_),
         "ReportIPChange");

  r.GET("/api/v1/rules", admin(ListRules(repos_->IPRefreshRule)), "ListRules");
  r.POST("/api/v1/rules", admin(CreateRule(repos_->IPRefreshRule)), "CreateRule");
  r.GET("/api/v1/rules/:id", admin(GetRule(repos_->IPRefreshRule)), "GetRule");
  r.PUT("/api/v1/rules/:id", admin(UpdateRule(repos_->IPRefreshRule)), "UpdateRule");
  r.DELETE("/api/v1/rules/:id", admin(DeleteRule(repos_->IPRefreshRule)), "DeleteRule");

  r.GET("/api/v1/stats/overview", admin(GetOverview(repos_->Traffic)), "GetOverview");
  r.GET("/api/v1/stats/traffic", admin(GetTrafficStats(repos_->Traffic)), "GetTrafficStats");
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

base::Result<std::shared_ptr<APIServer>> NewAPIServer(std::shared_ptr<const config::Config> cfg,
                                                      std::shared_ptr<repository::Repositories> repos,
                                                      std::shared_ptr<db::Database> db,
                                                      std::shared_ptr<base::Logger> logger,
                                                      boost::asio::io_context& io,
                                                      boost::asio::thread_pool& workers) {
  QV_RETURN_IF_ERROR(http::SetMode(cfg->Server.Mode));
  return std::make_shared<APIServer>(std::move(cfg), std::move(repos), std::move(db), std::move(logger), io,
                                     workers);
}

bool IsServerClosed(const base::Error& err) {
  return err.Is(http::ErrServerClosed);
}

}  // namespace cmd
