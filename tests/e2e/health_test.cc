// The health pass of the running service: silent nodes go offline after the
// node time-out and come back with their next heartbeat; nodes set online
// through the API are judged by the probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "db/db.h"
#include "nodes.h"
#include "process.h"
#include "support.h"

namespace {

using qvtest::Process;
using namespace std::chrono_literals;

// A port of 127.0.0.1 held for the life of the object. Listening, it takes
// connections (into its backlog) and never says a word; bound only, it refuses
// them, and no other program can take the port meanwhile.
class Port {
 public:
  explicit Port(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listening && listen(fd_, 64) != 0))
      throw std::runtime_error("bind failed");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Port() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "configs");
    std::filesystem::create_directories(dir_.path() / "data");
    auto d = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
    ASSERT_TRUE(d.ok()) << d.error().text();
    db_ = *d;
    ASSERT_TRUE(db::Migrate(*db_).ok());
  }

  void AddNode(const std::string& id, int port, const std::string& status) {
    auto r = db_->Exec("INSERT INTO nodes (node_id, name, host, port, status) VALUES (?, ?, ?, ?, ?)",
                       {id, id, std::string("127.0.0.1"), int64_t{port}, status});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  std::string StatusOf(const std::string& id) {
    auto r = db_->QueryOne("SELECT status FROM nodes WHERE node_id = ?", {id});
    return r.ok() ? r->Text(0) : "missing";
  }

  // The service with the given scheduler and socks5 lines (four-space keys).
  std::unique_ptr<Process> Start(const std::string& scheduler, const std::string& socks5 = "") {
    api_ = qvtest::FreePort();
    qvtest::WriteFile(
        dir_.file("configs/scheduler.yaml"),
        "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api_) +
            "\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(qvtest::FreePort()) +
            "\n    max_connections: 100\n    timeout: 30\n" + socks5 +
            "scheduler:\n    health_check_interval: 1\n" + scheduler +
            "database:\n    type: sqlite\n    path: data/proxy.db\n");
    auto p = std::make_unique<Process>(QV_SCHEDULER_BIN, dir_.path().string());
    EXPECT_TRUE(p->WaitForLog("调度中心启动完成")) << p->Stderr();
    // The API binds on its own thread and logs nothing when it does: ask until it answers.
    for (int i = 0; i < 200 && qvtest::HttpRequest(api_, "GET", "/health").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
    return p;
  }

  void Heartbeat(const std::string& id) {
    auto r =
        qvtest::HttpRequest(api_, "POST", "/api/v1/agent/heartbeat",
                            R"({"node_id":")" + id + R"(","online":true,"connections":3,"cpu_usage":0.5})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The nodes named in Warn "节点已设为离线" lines so far, with their reasons.
  std::map<std::string, std::string> TakenOffline(const Process& p) {
    std::map<std::string, std::string> out;
    for (const auto& o : p.Log()) {
      if (o.at("msg").as_string() != "节点已设为离线") continue;
      EXPECT_EQ(o.at("level").as_string(), "warn");
      out[std::string(o.at("node_id").as_string())] = std::string(o.at("error").as_string());
    }
    return out;
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  qvtest::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  int api_ = 0;
};

TEST_F(Health, SilentNodeGoesOfflineAfterTheTimeOutAndBackWithItsNextHeartbeat) {
  Port listener(true);  // the node's port answers, so only the heartbeat decides
  AddNode("agent", listener.port(), "offline");
  auto p = Start("    node_timeout: 2\n", "    upstream: raw\n");
  Heartbeat("agent");
  EXPECT_EQ(StatusOf("agent"), "online");
  const auto heard = std::chrono::steady_clock::now();

  ASSERT_TRUE(WaitFor([&] { return StatusOf("agent") == "offline"; }, 10s)) << p->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - heard, 2s) << "not before the time-out";
  ASSERT_TRUE(p->WaitForLog("节点已设为离线", 2s));
  EXPECT_EQ(TakenOffline(*p), (std::map<std::string, std::string>{{"agent", "节点心跳超时"}}));

  Heartbeat("agent");
  EXPECT_EQ(StatusOf("agent"), "online");
  // Reporting again, it stays online pass after pass.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(700ms);
    Heartbeat("agent");
  }
  EXPECT_EQ(StatusOf("agent"), "online");
  EXPECT_EQ(TakenOffline(*p).size(), 1u);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// Nodes without a heartbeat, by the upstream protocol: a closed port always
// fails; a port that takes connections passes a connect probe but not a SOCKS5
// greeting; a real SOCKS5 server passes both.
TEST_F(Health, ProbeTakesUnreachableNodesOfflineAfterThreePasses) {
  struct Case {
    const char* socks5;  // config lines
    std::set<std::string> offline;
  } cases[] = {
      {"", {"closed", "mute"}},  // socks5, the default
      {"    upstream: raw\n", {"closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socks5);
    ASSERT_TRUE(db_->Exec("DELETE FROM nodes").ok());
    qvtest::Microsocks socks;
    Port mute(true), closed(false);
    AddNode("closed", closed.port(), "online");
    AddNode("mute", mute.port(), "online");
    AddNode("socks", socks.port(), "online");
    auto p = Start("", c.socks5);

    ASSERT_TRUE(WaitFor([&] { return TakenOffline(*p).size() == c.offline.size(); }, 20s)) << p->Stderr();
    // Three failed passes before, each with its Warn line.
    int warned = 0;
    for (const auto& o : p->Log()) {
      if (o.at("msg").as_string() == "节点健康检查失败" && o.at("node_id").as_string() == "closed") ++warned;
    }
    EXPECT_GE(warned, 3);
    // One more pass, so that a node that should stay online had its chances to fail.
    std::this_thread::sleep_for(c.offline.contains("mute") ? 3s : 1500ms);
    auto taken = TakenOffline(*p);
    std::set<std::string> names;
    for (const auto& [id, why] : taken) {
      names.insert(id);
      EXPECT_TRUE(why.starts_with("连续 3 次节点探测失败: ")) << why;
    }
    EXPECT_EQ(names, c.offline);
    for (const char* id : {"closed", "mute", "socks"}) {
      EXPECT_EQ(StatusOf(id), c.offline.contains(id) ? "offline" : "online") << id;
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

// With the probe off, a node set online through the API stays online.
TEST_F(Health, ProbeOffLeavesApiOnlineNodesAlone) {
  Port closed(false);
  AddNode("closed", closed.port(), "online");
  auto p = Start("    probe: false\n");
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(StatusOf("closed"), "online");
  EXPECT_TRUE(TakenOffline(*p).empty());
  EXPECT_FALSE(p->WaitForLog("节点健康检查失败", 10ms));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
