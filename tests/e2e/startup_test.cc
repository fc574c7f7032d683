// The service as a whole process: configuration, mode choice, fatal paths, signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "process.h"
#include "support.h"

namespace {

using qvtest::Process;

// The database section comes last so that dbLines can be appended under it; those lines must bring
// their own four-space indent and final newline.
std::string Installed(const std::string& dbLines, int api, int socks, int interval = 60) {
  return "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api) +
         "\n    mode: release\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(socks) +
         "\n    max_connections: 100\n    timeout: 30\nscheduler:\n    health_check_interval: " +
         std::to_string(interval) + "\ndatabase:\n" + dbLines;
}

// Each test gets its own directory, which is also the child's working directory, so relative paths
// in a config such as data/proxy.db land inside it. A test writes its config first and then calls
// Start.
class Startup : public ::testing::Test {
 protected:
  // The directory exists even for the test that writes no config, so there only the file itself is
  // missing.
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "configs"); }
  void Config(const std::string& yaml) { qvtest::WriteFile(dir_.file("configs/scheduler.yaml"), yaml); }
  std::unique_ptr<Process> Start() {
    return std::make_unique<Process>(QV_SCHEDULER_BIN, dir_.path().string());
  }

  // Every JSON line must carry "msg", because at() throws when the key is absent.
  std::vector<std::string> Messages(const Process& p) {
    std::vector<std::string> out;
    for (const auto& o : p.Log()) out.emplace_back(o.at("msg").as_string());
    return out;
  }

  qvtest::TempDir dir_;
};

TEST_F(Startup, MissingConfigIsFatalWithPlainLine) {
  auto p = Start();
  // Waiting first makes standard error complete before it is read. A status of 1, rather than 128
  // plus a signal number, shows that the service ended by itself.
  EXPECT_EQ(p->Wait(), 1);
  const std::string err = p->Stderr();
  EXPECT_NE(err.find("加载配置失败: 读取配置文件失败: "), std::string::npos) << err;
  EXPECT_EQ(err.find('{'), std::string::npos) << "a plain line, not JSON: " << err;
}

TEST_F(Startup, BadValueIsFatal) {
  Config("server:\n    port: abc\n");
  auto p = Start();
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Stderr().find("加载配置失败: 解析配置失败: "), std::string::npos) << p->Stderr();
}

TEST_F(Startup, InstallModeOpensNoDatabaseAndExitsZeroOnSignal) {
  const int port = qvtest::FreePort();
  // There is no install section here, and that alone must lead to install mode.
  Config("server:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n");
  auto p = Start();
  // The signal has to wait for this line: a SIGTERM that arrives before the service handles it
  // would end the child with 143 (128 + 15) instead of 0.
  ASSERT_TRUE(p->WaitForLog("安装模式启动")) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  auto msgs = Messages(*p);
  // An ASSERT, because front() and back() below need a vector that is not empty.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.front(), "系统未安装，启动安装模式");
  EXPECT_EQ(msgs.back(), "安装模式关闭");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data")) << "no database in install mode";
}

TEST_F(Startup, SqliteInMissingDirectoryIsFatal) {
  // Neither "nowhere" nor "deeper" exists. The last check of the test makes sure that the service
  // did not create them on its way to failing.
  Config(Installed("    type: sqlite\n    path: nowhere/deeper/proxy.db\n", qvtest::FreePort(),
                   qvtest::FreePort()));
  auto p = Start();
  EXPECT_EQ(p->Wait(), 1);
  auto log = p->Log();
  ASSERT_FALSE(log.empty()) << p->Stderr();
  EXPECT_EQ(log.back().at("level").as_string(), "fatal");
  EXPECT_EQ(log.back().at("msg").as_string(), "连接数据库失败");
  EXPECT_TRUE(log.back().contains("error"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
}

TEST_F(Startup, UnreachablePostgresIsFatal) {
  // Nothing is expected to listen on a port just returned by FreePort, so the connection is
  // refused at once and the exit comes well within Wait's default of 20 seconds.
  Config(
      Installed("    type: postgres\n    host: 127.0.0.1\n    port: " + std::to_string(qvtest::FreePort()) +
                    "\n    user: nobody\n    database: none\n    sslmode: disable\n",
                qvtest::FreePort(), qvtest::FreePort()));
  auto p = Start();
  EXPECT_EQ(p->Wait(), 1);
  auto log = p->Log();
  ASSERT_FALSE(log.empty()) << p->Stderr();
  EXPECT_EQ(log.back().at("msg").as_string(), "连接数据库失败");
}

TEST_F(Startup, NormalOperationStartsAndShutsDownOnSignal) {
  // The service does not create the parent directory of an SQLite file, so the test has to.
  std::filesystem::create_directories(dir_.path() / "data");
  const int api = qvtest::FreePort(), socks = qvtest::FreePort();
  Config(Installed("    type: sqlite\n    path: data/proxy.db\n", api, socks));
  auto p = Start();
  ASSERT_TRUE(p->WaitForLog("调度中心启动完成")) << p->Stderr();
  ASSERT_TRUE(p->WaitForLog("SOCKS5 服务器启动")) << p->Stderr();
  // The API binds on its own thread and logs nothing when it does: ask until it answers.
  auto health = qvtest::HttpRequest(api, "GET", "/health");
  // Status 0 means that the connection failed or no status came back, so only that is retried; any
  // other status ends the loop. 200 tries 25 ms apart allow about 5 seconds.
  for (int i = 0; i < 200 && health.status == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    health = qvtest::HttpRequest(api, "GET", "/health");
  }
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  p->Signal(SIGTERM);
  p->Signal(SIGTERM);  // a second signal during the shutdown changes nothing
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  auto msgs = Messages(*p);
  // Gives a message's index, or msgs.size() when it is absent. The comparisons form a chain whose
  // last message is confirmed by the back() check, so an absent earlier message would break one of
  // them.
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("数据库迁移完成"), at("调度中心启动完成"));
  EXPECT_LT(at("调度中心启动完成"), at("正在关闭服务器..."));
  EXPECT_LT(at("正在关闭服务器..."), at("服务器已关闭"));
  EXPECT_EQ(msgs.back(), "服务器已关闭");
  auto log = p->Log();
  for (const auto& o : log) {
    if (o.at("msg").as_string() == "调度中心启动完成") {
      EXPECT_EQ(o.at("api").as_string(), "127.0.0.1:" + std::to_string(api));
      EXPECT_EQ(o.at("socks5").as_string(), "127.0.0.1:" + std::to_string(socks));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data/proxy.db"));
}

TEST_F(Startup, NonPositiveHealthIntervalRunsWithoutTheLoop) {
  std::filesystem::create_directories(dir_.path() / "data");
  // Both rounds share one directory, so the second one starts on the database that the first has
  // already migrated. The child of a round is gone before the next config is written.
  for (int interval : {0, -5}) {
    Config(Installed("    type: sqlite\n    path: data/proxy.db\n", qvtest::FreePort(), qvtest::FreePort(),
                     interval));
    auto p = Start();
    ASSERT_TRUE(p->WaitForLog("调度中心启动完成")) << p->Stderr();
    bool warned = false;
    for (const auto& o : p->Log()) {
      // The warning is recognised by its level and field, not by its text, so rewording it does
      // not break the test.
      if (o.at("level").as_string() == "warn" && o.contains("health_check_interval")) {
        warned = true;
        EXPECT_EQ(o.at("health_check_interval").as_int64(), interval);
      }
    }
    EXPECT_TRUE(warned) << p->Stderr();
    // SIGINT has to lead to the same orderly exit as the SIGTERM used in the other tests.
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(), 0);
  }
}

TEST_F(Startup, UnknownModeIsFatal) {
  std::filesystem::create_directories(dir_.path() / "data");
  std::string cfg =
      Installed("    type: sqlite\n    path: data/proxy.db\n", qvtest::FreePort(), qvtest::FreePort());
  // 13 is the length of "mode: release". Only the case of one letter changes, so this shows that
  // mode names are case-sensitive. If Installed stopped writing that text, find would give npos
  // and replace would throw.
  cfg.replace(cfg.find("mode: release"), 13, "mode: Release");
  Config(cfg);
  auto p = Start();
  EXPECT_EQ(p->Wait(), 1);
  auto log = p->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().at("level").as_string(), "fatal");
  // The message must quote the rejected value, so that the operator can see which setting is
  // wrong.
  EXPECT_NE(std::string(log.back().at("msg").as_string()).find("Release"), std::string::npos);
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/db.h"

namespace {

// A listening socket on 127.0.0.1:port held for the life of the object.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The listen call matters: on Linux two sockets that both set SO_REUSEADDR can bind the same
    // port as long as neither listens. A constructor cannot return a result, so the outcome is
    // kept for ok().
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(Startup, HealthCheckPassLogsEveryOnlineNode) {
  std::filesystem::create_directories(dir_.path() / "data");
  // Bound and not listening: connections are refused, and the port stays ours.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t boundLen = sizeof bound;
  // sin_port is still 0 here, so the kernel picks the port and getsockname reads it back for the
  // node rows and the expected error text.
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&bound), boundLen), 0);
  getsockname(held, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  const int closed = ntohs(bound.sin_port);
  {
    // The inner block drops the test's database handle before the service opens the same file.
    // Migrating here is needed because the rows go in before the service has ever run.
    auto d = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(db::Migrate(**d).ok());
    // Online through the API (no heartbeat) on a port where nothing listens: the probe judges them.
    for (std::string id : {"a", "b", "c", "off"}) {
      auto r = (*d)->Exec("INSERT INTO nodes (node_id, name, host, port, status) VALUES (?, ?, ?, ?, ?)",
                          {id, id, std::string("127.0.0.1"), int64_t{closed},
                           std::string(id == "off" ? "offline" : "online")});
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }
  // The interval of 1 makes passes frequent enough for the five-second wait below.
  Config(Installed("    type: sqlite\n    path: data/proxy.db\n", qvtest::FreePort(), qvtest::FreePort(), 1));
  auto p = Start();
  ASSERT_TRUE(p->WaitForLog("节点健康检查失败", std::chrono::seconds(5))) << p->Stderr();
  // Let the first pass finish, then count its lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  // The number of passes before the signal depends on timing, so lines are counted per node and
  // compared with each other, not with a fixed total.
  std::map<std::string, int> perNode;
  for (const auto& o : p->Log()) {
    if (o.at("msg").as_string() != "节点健康检查失败") continue;
    EXPECT_EQ(o.at("level").as_string(), "warn");
    EXPECT_EQ(o.at("error").as_string(),
              "节点探测失败: dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
    ++perNode[std::string(o.at("node_id").as_string())];
  }
  // Size and absence are checked before the lookups below, because operator[] on a map inserts a
  // missing key and would change both.
  EXPECT_EQ(perNode.size(), 3u) << "online nodes only";
  EXPECT_EQ(perNode.count("off"), 0u);
  // Two passes must give 2, 2 and 2; unequal counts would mean that a pass left out an online
  // node.
  const int passes = perNode["a"];
  EXPECT_GE(passes, 1);
  EXPECT_EQ(perNode["b"], passes);
  EXPECT_EQ(perNode["c"], passes);
  // Released only after the child has exited, so no other process could start answering on the
  // port while the probes ran.
  close(held);
}

TEST_F(Startup, TakenApiPortLogsAndTheProxyKeepsServing) {
  std::filesystem::create_directories(dir_.path() / "data");
  const int api = qvtest::FreePort(), socks = qvtest::FreePort();
  // Taken before the service starts and held to the end of the test, so the API cannot bind at any
  // point.
  PortHolder holder(api);
  ASSERT_TRUE(holder.ok());
  Config(Installed("    type: sqlite\n    path: data/proxy.db\n", api, socks));
  auto p = Start();
  ASSERT_TRUE(p->WaitForLog("API 服务器错误")) << p->Stderr();
  ASSERT_TRUE(p->WaitForLog("SOCKS5 服务器启动")) << p->Stderr();
  // The SOCKS5 port still answers: a greeting without the password method gets 05 FF.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(socks));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Version 5, one method offered, and that method is 0, no authentication.
  const unsigned char greet[] = {5, 1, 0};
  ASSERT_EQ(write(fd, greet, 3), 3);
  unsigned char reply[2] = {};
  ASSERT_EQ(read(fd, reply, 2), 2);
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[1], 0xFF);
  close(fd);
  // Checked before the signal is sent, to show that the failed API bind did not end the process.
  EXPECT_TRUE(p->Running());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  auto msgs = Messages(*p);
  // Exactly one line: the bind failure is reported once, not on repeated attempts.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "API 服务器错误"), 1);
  auto done = std::find(msgs.begin(), msgs.end(), "调度中心启动完成");
  auto err = std::find(msgs.begin(), msgs.end(), "API 服务器错误");
  // These are iterators into the same vector, so the comparison is one of log positions. If the
  // start line were absent, `done` would be end() and the check would fail.
  EXPECT_LT(done, err) << "the start line comes before the bind failure";
}

}  // namespace
