/*
 * Serves the web front-end from web/dist and, in install mode, the install endpoints beside it.
 * Fallback and AssetFile hold the path rules, which the install route table and ServeWebDist
 * share; ServeWebDist sorts the paths itself, since it is called without a route match.
 * startInstallMode runs the server on a detached thread while the calling thread waits for the
 * termination signal.
 */
#include "cmd/scheduler/install_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/net.h"
#include "cmd/scheduler/runtime.h"
#include "cmd/scheduler/signals.h"
#include "handler/handler.h"
#include "http/file.h"
#include "http/router.h"
#include "http/server.h"

namespace cmd {
namespace {

constexpr const char* kIndex = "web/dist/index.html";
constexpr const char* kAssets = "web/dist/assets";
constexpr const char* kFavicon = "web/dist/favicon.ico";

http::Response Fallback(const http::Request& req) {
  return http::ServeFileChecked(req, kIndex);
}

bool CanOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// `rel` is the rest of the path after "/assets", its leading "/" included.
http::Response AssetFile(const http::Request& req, std::string_view rel) {
  auto path = http::SafeJoin(kAssets, rel);
  // A path that SafeJoin rejects and a file that cannot be opened get the same answer, index.html.
  // The open is tried first because ServeFile is then given a path already known to open.
  if (!path || !CanOpen(*path)) return Fallback(req);
  return http::ServeFile(req, *path);
}

http::Response Asset(const http::Request& req) {
  return AssetFile(req, req.Param("filepath"));
}

}  // namespace

http::Response ServeWebDist(const http::Request& req) {
  constexpr std::string_view kAssetsPrefix = "/assets/";
  const std::string& p = req.path;
  if (p == "/") return http::ServeFile(req, kIndex);
  if (p == "/favicon.ico") return http::ServeFile(req, kFavicon);
  // The prefix has 8 characters and 7 are cut, so "/assets/js/a.js" becomes "/js/a.js", with the
  // leading slash AssetFile expects.
  if (p.starts_with(kAssetsPrefix))
    return AssetFile(req, std::string_view(p).substr(kAssetsPrefix.size() - 1));
  return Fallback(req);
}

bool WebDistPresent() {
  // stat follows symbolic links, so a link to a directory counts as present.
  struct stat st {};
  return ::stat("web/dist", &st) == 0 && S_ISDIR(st.st_mode);
}

void setupInstallRoutes(http::Router& r, std::shared_ptr<base::Logger> logger) {
  r.GET("/api/v1/install/check", handler::CheckInstall(), "CheckInstall");
  r.POST("/api/v1/install", handler::DoInstall(std::move(logger)), "DoInstall");
  r.GET("/api/v1/install/status", handler::GetInstallStatus(nullptr), "GetInstallStatus");
  r.GET("/assets/*filepath", Asset, "assets");
  r.HEAD("/assets/*filepath", Asset, "assets");
  auto index = [](const http::Request& req) { return http::ServeFile(req, kIndex); };
  r.GET("/", index, "index");
  r.HEAD("/", index, "index");
  auto favicon = [](const http::Request& req) { return http::ServeFile(req, kFavicon); };
  r.GET("/favicon.ico", favicon, "favicon");
  r.HEAD("/favicon.ico", favicon, "favicon");
  r.SetFallback(Fallback);
}

void startInstallMode(const config::Config& cfg, std::shared_ptr<base::Logger> logger) {
  (void)http::SetMode("release");
  auto runtime = std::make_unique<Runtime>();
  auto router = std::make_unique<http::Router>();
  setupInstallRoutes(*router, logger);
  const std::string addr = base::net::JoinHostPort(cfg.Server.Host, cfg.Server.Port);
  http::ServerOptions options;
  options.recovery = http::Recovery::kEmptyBody;
  auto server = std::make_unique<http::Server>(runtime->io(), runtime->workers(), addr, *router, options);
  logger->Info("安装模式启动", {{"addr", addr}});
  // The thread holds a bare pointer to the server, which therefore has to outlive it; this is why
  // ownership is released at the end of the function instead of being destroyed. An error from
  // Start is only logged, and the calling thread goes on waiting for the signal.
  std::thread([s = server.get(), logger] {
    auto st = s->Start();
    if (!st.ok() && !st.error().Is(http::ErrServerClosed))
      logger->Error("服务器错误", {base::Err(st.error())});
  }).detach();
  WaitForTerminationSignal();
  logger->Info("安装模式关闭");
  // Left running on purpose: the process ends right after this returns.
  (void)server.release();
  (void)router.release();
  (void)runtime.release();
}

}  // namespace cmd
