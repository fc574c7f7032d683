#include "cmd/scheduler/app.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <stop_token>
#include <thread>

#include "accounting/ledger.h"
#include "base/log.h"
#include "base/net.h"
#include "cmd/scheduler/api_server.h"
#include "cmd/scheduler/fleet.h"
#include "cmd/scheduler/glue.h"
#include "cmd/scheduler/health.h"
#include "cmd/scheduler/install_mode.h"
#include "cmd/scheduler/runtime.h"
#include "cmd/scheduler/signals.h"
#include "cmd/scheduler/version.h"
#include "config/config.h"
#include "db/db.h"
#include "http/server.h"
#include "metrics/service.h"
#include "repository/repository.h"
#include "scheduler/scheduler.h"
#include "socks5/socks5.h"
#include "upstream/upstream.h"

namespace cmd {
namespace {

// The end of the process once its last line is written. The service's state
// needs no tearing down (the kernel closes every socket and the database file
// is consistent after every commit), so the process ends at once. The sanitizer
// build defines QV_NORMAL_EXIT: there the process ends through exit(), whose
// handlers include LeakSanitizer's check.
[[noreturn]] void EndProcess(int status) {
#ifdef QV_NORMAL_EXIT
  std::exit(status);
#else
  std::_Exit(status);
#endif
}

// The configuration file, or nothing after the failure is printed: no logger
// exists yet, since the configuration would choose it.
std::shared_ptr<const config::Config> LoadConfig() {
  auto loaded = config::Load(config::kConfigPath);
  if (!loaded.ok()) {
    base::PlainLog("加载配置失败: " + loaded.error().text());
    return nullptr;
  }
  return std::make_shared<const config::Config>(std::move(*loaded));
}

[[noreturn]] void RunInstallMode(const config::Config& cfg, std::shared_ptr<base::Logger> logger) {
  logger->Info("系统未安装，启动安装模式");
  startInstallMode(cfg, logger);
  logger->Flush();
  EndProcess(0);  // requests still in flight end with the process
}

// The configured database, migrated; a failure ends the process.
std::shared_ptr<db::Database> OpenDatabase(const config::Config& cfg, base::Logger& logger) {
  const bool sqlite = cfg.Database.Type == "sqlite";
  db::PoolOptions pool;
  if (cfg.Database.MaxOpen > 0) pool.max_open = static_cast<size_t>(cfg.Database.MaxOpen);
  auto opened = db::Database::Open(sqlite ? db::Dialect::kSQLite : db::Dialect::kPostgres,
                                   config::DSN(cfg.Database), pool);
  if (!opened.ok()) logger.Fatal("连接数据库失败", {base::Err(opened.error())});
  std::shared_ptr<db::Database> database = *opened;
  if (auto m = db::Migrate(*database); !m.ok()) logger.Fatal("数据库迁移失败", {base::Err(m.error())});
  logger.Info("数据库迁移完成");
  return database;
}

// How the front talks to its nodes; a protocol or an account that no connection
// could use ends the process here rather than failing every client later.
socks5::UpstreamOptions UpstreamOf(const config::Config& cfg, base::Logger& logger) {
  auto protocol = upstream::ParseProtocol(cfg.SOCKS5.Upstream);
  if (!protocol.ok())
    logger.Fatal("上游协议配置无效", {base::Err(protocol.error()), {"key", "socks5.upstream"}});
  socks5::UpstreamOptions o;
  o.protocol = *protocol;
  o.credentials = {cfg.SOCKS5.UpstreamUsername, cfg.SOCKS5.UpstreamPassword};
  // The error names the rule that was broken, never the password itself.
  if (auto st = upstream::CheckCredentials(o.protocol, o.credentials); !st.ok()) {
    logger.Fatal("上游认证配置无效", {base::Err(st.error()), {"key", "socks5.upstream_username"}});
  }
  o.failLimit = cfg.Scheduler.NodeFailLimit;
  o.failPause = std::chrono::seconds(cfg.Scheduler.NodeFailPause);
  return o;
}

// The parts of normal operation other than the API server, wired together.
struct Parts {
  std::shared_ptr<repository::Repositories> repos;
  std::shared_ptr<scheduler::NodeRepository> nodeRepo;
  std::shared_ptr<scheduler::NodeCache> cache;  // the database's or Redis's
  std::shared_ptr<accounting::Ledger> ledger;
  // One password checker (credential cache, bcrypt pool) and one throttle of
  // failed logins for the SOCKS5 front and the management API.
  Logins logins;
  std::unique_ptr<socks5::Server> socks;
  std::unique_ptr<scheduler::HealthChecker> checker;
};

Parts Wire(const config::Config& cfg, std::shared_ptr<db::Database> database,
           std::shared_ptr<base::Logger> logger, Runtime& runtime) {
  Parts p;
  p.repos = std::make_shared<repository::Repositories>(repository::NewRepositories(database));
  p.ledger = std::make_shared<accounting::Ledger>(p.repos->Traffic, logger);
  p.logins.passwords =
      std::make_shared<auth::PasswordChecker>(std::make_shared<auth::CredentialCache>(kLoginCacheUsers));
  p.logins.throttle = std::make_shared<auth::LoginThrottle>(LoginThrottleOptions(cfg.Server));
#ifdef QV_BENCH_NO_LEDGER
  // The benchmark's second binary: the same service without accounting, to
  // measure what the ledger costs a tunnel. Never installed.
  const std::shared_ptr<accounting::Ledger> metered;
#else
  const std::shared_ptr<accounting::Ledger> metered = p.ledger;
#endif
  // One set of user rows for the logins and the node choice.
  auto users = NewUserRows(p.repos->User, metered);
  auto authenticator = std::make_shared<TargetingAuthenticator>(
      NewSimpleAuthenticator(p.repos->User, metered, logger, p.logins.passwords, users), logger);
  SharedStores shared = OpenSharedStores(cfg, database, *p.repos, logger);
  p.cache = shared.stats;
  p.nodeRepo = NewSchedulerNodeRepository(p.repos->Node);
  // Every text the selector does not know (the empty one included) selects like least_latency.
  std::shared_ptr<scheduler::Selector> selector =
      scheduler::NewSelector(p.nodeRepo, p.cache, scheduler::Strategy(cfg.Scheduler.Strategy), logger);
  auto backend = NewBackendSelector(p.nodeRepo, selector, logger);
  const int64_t ttl = cfg.Scheduler.SessionTTL > 0 ? cfg.Scheduler.SessionTTL : 600;
  backend->EnableTargeting(
      users, std::make_shared<StickySessions>(shared.sessions, std::chrono::seconds(ttl), logger));
  p.socks = socks5::NewServer(cfg.SOCKS5.Host, cfg.SOCKS5.Port, cfg.SOCKS5.MaxConnections, cfg.SOCKS5.Timeout,
                              authenticator, backend, logger, runtime.io(), runtime.workers(),
                              UpstreamOf(cfg, *logger));
  const int64_t count = cfg.Scheduler.TrafficCountInterval > 0 ? cfg.Scheduler.TrafficCountInterval : 60;
  if (metered) p.socks->SetTrafficMeter(metered, std::chrono::seconds(count));
  p.socks->SetLoginThrottle(p.logins.throttle);
  p.socks->SetConnectionContexts(runtime.connectionContexts());
  p.checker = scheduler::NewHealthChecker(p.nodeRepo, p.cache, logger, HealthOptionsFrom(cfg));
  p.checker->SetLease(HealthLease(database));
  return p;
}

// The service's threads and what they share. The serving tasks wait for
// `started`, so that a bind failure is always logged after the start line.
// Stopping `root` closes the listeners and ends the health loop; stopping
// `cut` afterwards ends the relays that the drain let run.
struct Tasks {
  std::stop_source root, cut;
  std::latch started{1};
  std::jthread socks, health, api, metrics, apiStop;
};

void StartSOCKS5(Tasks& tasks, socks5::Server& server, base::Logger& logger) {
  tasks.socks = std::jthread([&tasks, &server, &logger] {
    tasks.started.wait();
    auto s = server.Start(tasks.root.get_token(), tasks.cut.get_token());
    // The cancellation at shutdown is the normal end of the accept loop.
    if (!s.ok() && !tasks.root.stop_requested()) logger.Error("SOCKS5 服务器错误", {base::Err(s.error())});
  });
}

void StartHealthLoop(Tasks& tasks, const Parts& parts, int64_t interval, base::Logger& logger) {
  if (interval <= 0) {
    // A period of 0 or less cannot drive a periodic timer: run without the loop.
    logger.Warn("健康检查已停用: scheduler.health_check_interval 必须大于 0",
                {{"health_check_interval", interval}});
    return;
  }
  tasks.health = std::jthread([&tasks, &parts, interval] {
    startHealthCheck(tasks.root.get_token(), *parts.checker, std::chrono::seconds(interval));
  });
}

void StartAPI(Tasks& tasks, APIServer& api, base::Logger& logger) {
  tasks.api = std::jthread([&tasks, &api, &logger] {
    tasks.started.wait();
    auto s = api.Start();
    if (!s.ok() && !IsServerClosed(s.error())) logger.Error("API 服务器错误", {base::Err(s.error())});
  });
}

// The listener of server.metrics_listen, bound here so that a bad address ends
// the start: only a loopback address is taken, since it answers without any
// credentials. nullptr when the setting is empty (/metrics is then a
// management route of the API port).
std::unique_ptr<http::Server> OpenMetricsListener(const config::Config& cfg, Runtime& runtime,
                                                  base::Logger& logger) {
  const std::string& addr = cfg.Server.MetricsListen;
  if (addr.empty()) return nullptr;
  auto hp = base::net::SplitHostPort(addr);
  bool loopback = hp.ok() && hp->host == "localhost";
  if (hp.ok() && !loopback) {
    auto host = base::net::ParseListenHost(hp->host);
    loopback = host.ok() && host->ip && !host->dual_stack && host->ip->is_loopback();
  }
  if (!loopback) {
    logger.Fatal("指标监听地址必须是回环地址", {{"key", "server.metrics_listen"}, {"addr", addr}});
  }
  auto server = std::make_unique<http::Server>(runtime.io(), runtime.workers(), addr, [](http::Request& req) {
    if (req.path == "/metrics" && (req.method == "GET" || req.method == "HEAD")) return ServeMetrics(req);
    return http::NotFound();
  });
  if (auto st = server->Listen(); !st.ok()) logger.Fatal("指标服务器启动失败", {base::Err(st.error())});
  return server;
}

// The figures that are read when /metrics is asked rather than counted.
void PublishMetrics(const std::shared_ptr<db::Database>& database) {
  auto& m = metrics::Service();
  m.SetBuildInfo(kVersion, kCommit);
  std::weak_ptr<db::Database> weak = database;
  m.registry.SetGaugeFunc("quorvel_db_pool_connections_open",
                          "Database connections open, idle ones included.", [weak] {
                            auto d = weak.lock();
                            return d ? static_cast<double>(d->OpenConnections()) : 0.0;
                          });
}

enum class Waited { kDone, kTimedOut, kSignalled };

// Polls `done` until it holds or `deadline` passes, watching for a second
// SIGTERM or SIGINT meanwhile.
template <class F>
Waited WaitUnlessSignalled(F done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return Waited::kTimedOut;
    if (WaitForTerminationSignalFor(std::chrono::milliseconds(20)) != 0) return Waited::kSignalled;
  }
  return Waited::kDone;
}

// After the first SIGTERM or SIGINT, with the listeners closed: the SOCKS5
// connections being served may go on for up to socks5.drain_timeout seconds
// (0 or less: not at all). False when a second signal ended the wait.
bool Drain(const config::Config& cfg, socks5::Server& socks, base::Logger& logger) {
  const int64_t seconds = cfg.SOCKS5.DrainTimeout;
  if (seconds <= 0) return true;
  const auto start = std::chrono::steady_clock::now();
  logger.Info("开始排空连接", {{"connections", socks.connections()}, {"drain_timeout", seconds}});
  const Waited w = WaitUnlessSignalled([&socks] { return socks.connections() == 0; },
                                       start + std::chrono::seconds(seconds));
  if (w == Waited::kTimedOut) logger.Warn("排空超时，断开剩余连接", {{"connections", socks.connections()}});
  if (w == Waited::kSignalled) {
    logger.Warn("再次收到退出信号，立即断开剩余连接", {{"connections", socks.connections()}});
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger.Info("排空完成",
              {{"remaining", socks.connections()}, {"elapsed_ms", static_cast<int64_t>(took.count())}});
  return w != Waited::kSignalled;
}

// Normal operation until SIGINT or SIGTERM; then the listeners close, the API
// server answers the requests in flight (for up to five seconds), the relays
// drain (see Drain), and the process ends.
[[noreturn]] void RunService(std::shared_ptr<const config::Config> cfg,
                             std::shared_ptr<db::Database> database, std::shared_ptr<base::Logger> logger) {
  Runtime runtime;
  const Parts parts = Wire(*cfg, database, logger, runtime);
  PublishMetrics(database);
  std::unique_ptr<http::Server> metricsServer = OpenMetricsListener(*cfg, runtime, *logger);
  Tasks tasks;
  parts.ledger->Start();
  StartSOCKS5(tasks, *parts.socks, *logger);
  StartHealthLoop(tasks, parts, cfg->Scheduler.HealthCheckInterval, *logger);

  auto api = NewAPIServer(cfg, parts.repos, database, logger, runtime.io(), runtime.workers(), parts.cache,
                          parts.logins);
  if (!api.ok()) logger->Fatal(api.error().text());
  std::shared_ptr<APIServer> apiServer = *api;
  apiServer->SetConnectionContexts(runtime.connectionContexts());
  StartAPI(tasks, *apiServer, *logger);
  if (metricsServer) {
    tasks.metrics = std::jthread([&metricsServer, &logger] {
      auto s = metricsServer->Start();
      if (!s.ok() && !IsServerClosed(s.error())) logger->Error("指标服务器错误", {base::Err(s.error())});
    });
  }

  logger->Info("调度中心启动完成", {{"api", base::net::JoinHostPort(cfg->Server.Host, cfg->Server.Port)},
                                    {"socks5", base::net::JoinHostPort(cfg->SOCKS5.Host, cfg->SOCKS5.Port)}});
  tasks.started.count_down();

  WaitForTerminationSignal();
  logger->Info("正在关闭服务器...");
  tasks.root.request_stop();
  // Without a drain the relays end at once, as the listeners close.
  if (cfg->SOCKS5.DrainTimeout <= 0) tasks.cut.request_stop();
  // The HTTP listeners close now too; the requests in flight are answered
  // meanwhile (for up to five seconds), on a thread of its own so that a second
  // signal is heard.
  std::atomic<bool> answered{false};
  tasks.apiStop = std::jthread([&apiServer, &metricsServer, &answered] {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (metricsServer) (void)metricsServer->Shutdown(by);
    (void)apiServer->Shutdown(by);  // result not examined
    answered = true;
  });
  if (Drain(*cfg, *parts.socks, *logger)) {
    (void)WaitUnlessSignalled([&answered] { return answered.load(); },
                              std::chrono::steady_clock::now() + std::chrono::seconds(6));
  }
  tasks.cut.request_stop();
  // The cut ended every relay; their last counts reach the ledger as their
  // handlers end, and the ledger then writes what it holds.
  const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (parts.socks->connections() > 0 && std::chrono::steady_clock::now() < drained)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  parts.ledger->Stop();
  logger->Info("服务器已关闭");
  logger->Flush();
#ifdef QV_NORMAL_EXIT
  // Before exit() runs the static destructors, every thread of the service is
  // idle: the serving threads have returned, the io threads leave their loop and
  // the pool finishes what it runs. What the handlers still hold stays reachable
  // from this frame, so the leak check reports only memory that nothing owns.
  for (std::jthread* t : {&tasks.socks, &tasks.health, &tasks.api, &tasks.metrics, &tasks.apiStop}) {
    if (t->joinable()) t->join();
  }
  runtime.io().stop();
  runtime.workers().join();
#endif
  // Connections still in their handshake end with the process; nothing is torn down one by one.
  EndProcess(0);
}

}  // namespace

int Main() {
  BlockTerminationSignals();
  const auto cfg = LoadConfig();
  if (!cfg) return 1;
  auto logger = std::make_shared<base::Logger>();
  base::ConfigureLevel(*logger, cfg->Logging.Level);
  if (!cfg->Install.Installed) RunInstallMode(*cfg, logger);
  socks5::RaiseFileLimit();
  auto database = OpenDatabase(*cfg, *logger);
  RunService(cfg, std::move(database), std::move(logger));
}

}  // namespace cmd
