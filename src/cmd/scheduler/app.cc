#include "cmd/scheduler/app.h"

#include <chrono>
#include <latch>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "cmd/scheduler/api_server.h"
#include "cmd/scheduler/glue.h"
#include "cmd/scheduler/health.h"
#include "cmd/scheduler/install_mode.h"
#include "cmd/scheduler/runtime.h"
#include "cmd/scheduler/signals.h"
#include "config/config.h"
#include "db/db.h"
#include "repository/repository.h"
#include "scheduler/scheduler.h"
#include "socks5/socks5.h"

namespace cmd {
namespace {

std::string Addr(const std::string& host, int64_t port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

int Main() {
  BlockTerminationSignals();

  auto loaded = config::Load("configs/scheduler.yaml");
  if (!loaded.ok()) {
    base::PlainLog("加载配置失败: " + loaded.error().text());
    return 1;
  }
  const auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  auto logger = std::make_shared<base::Logger>();

  if (!cfg->Install.Installed) {
    logger->Info("系统未安装，启动安装模式");
    startInstallMode(*cfg, logger);
    logger->Flush();
    std::_Exit(0);  // requests still in flight end with the process
  }

  socks5::RaiseFileLimit();
  const bool sqlite = cfg->Database.Type == "sqlite";
  auto opened =
      db::Database::Open(sqlite ? db::Dialect::kSQLite : db::Dialect::kPostgres, config::DSN(cfg->Database));
  if (!opened.ok()) logger->Fatal("连接数据库失败", {base::Err(opened.error())});
  std::shared_ptr<db::Database> database = *opened;
  if (auto m = db::Migrate(*database); !m.ok()) logger->Fatal("数据库迁移失败", {base::Err(m.error())});
  logger->Info("数据库迁移完成");

  Runtime runtime;
  auto repos = std::make_shared<repository::Repositories>(repository::NewRepositories(database));
  auto authenticator = NewSimpleAuthenticator(repos->User);
  auto cache = NewMemoryNodeCache();
  std::shared_ptr<scheduler::NodeRepository> nodeRepo =
      std::make_shared<SchedulerNodeRepository>(repos->Node);
  std::shared_ptr<scheduler::Selector> selector =
      scheduler::NewSelector(nodeRepo, cache, scheduler::Strategy("least_latency"), logger);
  auto backend = NewBackendSelector(nodeRepo, selector, logger);
  auto socksServer =
      socks5::NewServer(cfg->SOCKS5.Host, cfg->SOCKS5.Port, cfg->SOCKS5.MaxConnections, cfg->SOCKS5.Timeout,
                        authenticator, backend, logger, runtime.io(), runtime.workers());

  std::stop_source root;
  // The tasks start serving once the start line is written, so that a bind
  // failure is always logged after it.
  std::latch started(1);

  std::jthread socksTask([&] {
    started.wait();
    auto s = socksServer->Start(root.get_token());
    // The cancellation at shutdown is the normal end of the accept loop.
    if (!s.ok() && !root.stop_requested()) logger->Error("SOCKS5 服务器错误", {base::Err(s.error())});
  });

  auto checker = scheduler::NewHealthChecker(nodeRepo, cache, logger);
  const int64_t interval = cfg->Scheduler.HealthCheckInterval;
  std::jthread healthTask;
  if (interval > 0) {
    healthTask = std::jthread([&, interval] {
      startHealthCheck(root.get_token(), *nodeRepo, *checker, *logger, std::chrono::seconds(interval));
    });
  } else {
    // A period of 0 or less cannot drive a periodic timer: run without the loop.
    logger->Warn("健康检查已停用: scheduler.health_check_interval 必须大于 0",
                 {{"health_check_interval", interval}});
  }

  auto api = NewAPIServer(cfg, repos, database, logger, runtime.io(), runtime.workers());
  if (!api.ok()) logger->Fatal(api.error().text());
  std::shared_ptr<APIServer> apiServer = *api;
  std::jthread apiTask([&] {
    started.wait();
    auto s = apiServer->Start();
    if (!s.ok() && !IsServerClosed(s.error())) logger->Error("API 服务器错误", {base::Err(s.error())});
  });

  logger->Info("调度中心启动完成", {{"api", Addr(cfg->Server.Host, cfg->Server.Port)},
                                    {"socks5", Addr(cfg->SOCKS5.Host, cfg->SOCKS5.Port)}});
  started.count_down();

  WaitForTerminationSignal();
  logger->Info("正在关闭服务器...");
  root.request_stop();
  (void)apiServer->Shutdown(std::chrono::steady_clock::now() +
                            std::chrono::seconds(5));  // result not examined
  logger->Info("服务器已关闭");
  logger->Flush();
  // Relays still running end with the process; nothing is torn down one by one.
  std::_Exit(0);
}

}  // namespace cmd
