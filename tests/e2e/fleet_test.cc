// Two instances of the service on one real PostgreSQL, as a fleet behind a
// load balancer runs: users, nodes and statistics are shared, one instance at a
// time runs the health pass and the other takes over when it stops; with Redis
// enabled the statistics and the sticky sessions live there. Which node served a
// connection is read from the instance's "释放后端节点" line (each node has a
// port of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../kv/redis_server.h"
#include "base/bcrypt.h"
#include "db/db.h"
#include "nodes.h"
#include "process.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Process;

constexpr char kAdminAuth[] = "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==";  // admin:admin-pass

std::map<std::string, std::string> DsnFields(const std::string& dsn) {
  std::map<std::string, std::string> out;
  std::istringstream in(dsn);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

struct Instance {
  std::unique_ptr<Process> process;
  int api = 0, socks = 0;
};

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PG();
    auto f = DsnFields(qvtest::FreshPgDatabase());
    dbLines_ = "    type: postgres\n    host: " + f["host"] + "\n    port: " + f["port"] +
               "\n    user: " + f["user"] + "\n    database: " + f["dbname"] + "\n    sslmode: disable\n";
    auto d = db::Database::Open(db::Dialect::kPostgres, "host=" + f["host"] + " port=" + f["port"] +
                                                            " user=" + f["user"] + " dbname=" + f["dbname"]);
    ASSERT_TRUE(d.ok()) << d.error().text();
    db_ = *d;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    auto hash = base::HashPassword("admin-pass", 4);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO users (username, password_hash, status) VALUES ('admin', ?, 'active')",
                          {*hash})
                    .ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO install_status (installed, db_type, admin_user, platform_name) "
                          "VALUES (true, 'postgres', 'admin', 'Fleet')")
                    .ok());
    origin_ = std::make_unique<qvtest::Origin>();
  }

  // A node on a microsocks of its own, offline until its first heartbeat.
  void AddNode(const std::string& id) {
    nodes_.push_back(std::make_unique<qvtest::Microsocks>());
    port_[nodes_.back()->port()] = id;
    ASSERT_TRUE(
        db_->Exec("INSERT INTO nodes (node_id, name, host, port, status) VALUES (?, ?, '127.0.0.1', ?, "
                  "'offline')",
                  {id, id, int64_t(nodes_.back()->port())})
            .ok());
  }

  Instance& Start(const std::string& extra = "") {
    const auto home = dir_.path() / ("svc" + std::to_string(svc_.size()));
    std::filesystem::create_directories(home / "configs");
    Instance in;
    in.socks = qvtest::FreePort();
    do in.api = qvtest::FreePort();
    while (in.api == in.socks);
    qvtest::WriteFile(
        (home / "configs/scheduler.yaml").string(),
        "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(in.api) +
            "\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(in.socks) +
            "\n    max_connections: 100\n    timeout: 10\n    upstream: socks5\n"
            "scheduler:\n    strategy: random\n    health_check_interval: 1\n"
            "    probe: false\n    session_ttl: 600\ndatabase:\n" +
            dbLines_ + extra);
    in.process = std::make_unique<Process>(QV_SCHEDULER_BIN, home.string());
    EXPECT_TRUE(in.process->WaitForLog("调度中心启动完成")) << in.process->Stderr();
    for (int i = 0; i < 200 && qvtest::HttpRequest(in.api, "GET", "/health").status != 200; ++i)
      std::this_thread::sleep_for(10ms);
    svc_.push_back(std::move(in));
    return svc_.back();
  }

  void Heartbeat(const Instance& in, const std::string& node, int64_t connections = 0) {
    auto r = qvtest::HttpRequest(
        in.api, "POST", "/api/v1/agent/heartbeat",
        R"({"node_id":")" + node + R"(","online":true,"connections":)" + std::to_string(connections) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The node that served one request for the origin through `in`, by curl as
  // the SOCKS5 client; "" when the request failed.
  std::string Fetch(Instance& in, const std::string& user, const std::string& pass = "wonder") {
    const size_t before = Count(in, "释放后端节点");
    std::string page;
    const int rc =
        qvtest::Shell("curl -s --max-time 20 --socks5 127.0.0.1:" + std::to_string(in.socks) + " -U '" +
                          user + ":" + pass + "' http://127.0.0.1:" + std::to_string(origin_->port()) + "/",
                      &page);
    if (rc != 0 || page.find("origin host=127.0.0.1") == std::string::npos) return "";
    for (int i = 0; i < 500; ++i) {
      auto lines = Lines(in, "释放后端节点");
      if (lines.size() > before) return port_[lines.back().at("port").as_int64()];
      std::this_thread::sleep_for(10ms);
    }
    return "<no release line>";
  }

  static std::vector<boost::json::object> Lines(const Instance& in, const std::string& msg) {
    std::vector<boost::json::object> out;
    for (auto& o : in.process->Log()) {
      if (o.at("msg").as_string() == msg) out.push_back(o);
    }
    return out;
  }
  static size_t Count(const Instance& in, const std::string& msg) { return Lines(in, msg).size(); }
  // The health pass's complaints about node `id`, at one instance.
  static size_t Complaints(const Instance& in, const std::string& id) {
    size_t n = 0;
    for (const auto& o : Lines(in, "节点健康检查失败")) n += o.at("node_id").as_string() == id;
    return n;
  }
  // The index of the instance that logged taking the pass, or -1 after the time-out.
  int WaitForHolder(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < svc_.size(); ++i) {
        if (svc_[i].process->Running() && Count(svc_[i], "本实例负责节点健康检查") > 0) return int(i);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // A node that is online with a recent heartbeat in the table but has never
  // sent its figures: each pass of the holder complains about it once.
  void AddUnreported(const std::string& id) {
    ASSERT_TRUE(db_->Exec("INSERT INTO nodes (node_id, name, host, port, status, last_heartbeat) "
                          "VALUES (?, ?, '127.0.0.1', 1, 'online', ?)",
                          {id, id, base::Time::Now().Add(std::chrono::hours(1))})
                    .ok());
  }

  qvtest::TempDir dir_;
  std::string dbLines_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<qvtest::Origin> origin_;
  std::vector<std::unique_ptr<qvtest::Microsocks>> nodes_;
  std::map<int64_t, std::string> port_;  // node port -> node id
  std::vector<Instance> svc_;
};

TEST_F(Fleet, TwoInstancesShareUsersNodesAndOneHealthPass) {
  AddNode("n1");
  AddUnreported("quiet");
  svc_.reserve(2);
  Instance& a = Start();
  Instance& b = Start();

  // A user created through the first logs in through the second.
  auto created =
      qvtest::HttpRequest(a.api, "POST", "/api/v1/users", R"({"username":"alice","password":"wonder"})",
                          {kAdminAuth, "Content-Type: application/json"});
  ASSERT_EQ(created.status, 201) << created.body;
  // A heartbeat to the second brings the node online for the first.
  Heartbeat(b, "n1");
  EXPECT_EQ(Fetch(b, "alice"), "n1");
  EXPECT_EQ(Fetch(a, "alice"), "n1");
  EXPECT_EQ(Fetch(a, "alice", "wrong"), "");

  // Both answer the install state from the shared database.
  for (const Instance* in : {&a, &b}) {
    EXPECT_EQ(qvtest::HttpRequest(in->api, "GET", "/api/v1/install/check").body, R"({"installed":true})");
    EXPECT_EQ(qvtest::HttpRequest(in->api, "GET", "/api/v1/install/status").body,
              R"({"admin_user":"admin","db_type":"postgres","installed":true,"platform_name":"Fleet",)"
              R"("redis_enabled":false})");
  }

  // One pass per interval across both: only the holder complains, about once a second.
  const int holder = WaitForHolder();
  ASSERT_GE(holder, 0);
  Instance& lead = svc_[holder];
  Instance& other = svc_[1 - holder];
  const size_t start = Complaints(lead, "quiet");
  std::this_thread::sleep_for(4500ms);
  const size_t passes = Complaints(lead, "quiet") - start;
  EXPECT_GE(passes, 3u);
  EXPECT_LE(passes, 6u);
  EXPECT_EQ(Complaints(other, "quiet"), 0u);
  EXPECT_EQ(Count(other, "本实例负责节点健康检查"), 0u);
  EXPECT_EQ(Count(lead, "本实例负责节点健康检查"), 1u) << "logged once, not per pass";

  // The holder stops: the other takes the pass over and keeps serving.
  lead.process->Signal(SIGTERM);
  EXPECT_EQ(lead.process->Wait(), 0);
  ASSERT_TRUE(other.process->WaitForLog("本实例负责节点健康检查", 5s));
  const size_t after = Complaints(other, "quiet");
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(Complaints(other, "quiet") - after, 1u);
  EXPECT_EQ(Fetch(other, "alice"), "n1");
  Heartbeat(other, "n1");
  EXPECT_EQ(Fetch(other, "alice"), "n1");
}

TEST_F(Fleet, WithRedisStatisticsAndSessionsAreSharedThere) {
  QV_REQUIRE_REDIS();
  const std::string redisLines = "redis:\n    enabled: true\n    host: 127.0.0.1\n    port: " +
                                 std::to_string(kvtest::SharedRedisPort()) + "\n    db: 9\n";
  ASSERT_EQ(
      qvtest::Shell("redis-cli -p " + std::to_string(kvtest::SharedRedisPort()) + " -n 9 FLUSHDB >/dev/null"),
      0);
  for (const char* id : {"n1", "n2", "n3"}) AddNode(id);
  AddUnreported("late");
  auto hash = base::HashPassword("wonder", 4);
  ASSERT_TRUE(hash.ok());
  ASSERT_TRUE(
      db_->Exec("INSERT INTO users (username, password_hash, status) VALUES ('alice', ?, 'active')", {*hash})
          .ok());
  svc_.reserve(2);
  Instance& a = Start(redisLines);
  Instance& b = Start(redisLines);
  for (const char* id : {"n1", "n2", "n3"}) Heartbeat(b, id);

  // The figures are in Redis, not in the table.
  std::string fields;
  qvtest::Shell(
      "redis-cli -p " + std::to_string(kvtest::SharedRedisPort()) + " -n 9 HKEYS qv:node_stats | sort",
      &fields);
  EXPECT_EQ(fields, "n1\nn2\nn3\n");
  EXPECT_EQ(db_->QueryOne("SELECT count(*) FROM node_stats")->Int(0), 0);

  // A report to one instance reaches the pass of the other within a second:
  // the holder stops complaining about "late" once it has reported to whichever
  // instance is not the holder.
  const int holder = WaitForHolder();
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(svc_[holder].process->WaitForLog("节点健康检查失败", 3s));
  Heartbeat(svc_[1 - holder], "late");
  std::this_thread::sleep_for(1500ms);
  const size_t complained = Complaints(svc_[holder], "late");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Complaints(svc_[holder], "late"), complained);

  // A sticky session keeps its node through both instances, bound in Redis.
  const std::string first = Fetch(a, "alice+session=trip");
  ASSERT_TRUE(first == "n1" || first == "n2" || first == "n3") << first;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Fetch(i % 2 ? a : b, "alice+session=trip"), first) << i;
  std::string keys;
  qvtest::Shell(
      "redis-cli -p " + std::to_string(kvtest::SharedRedisPort()) + " -n 9 --scan --pattern 'qv:session:*'",
      &keys);
  EXPECT_NE(keys.find(":trip"), std::string::npos) << keys;
  EXPECT_EQ(db_->QueryOne("SELECT count(*) FROM sticky_sessions")->Int(0), 0);

  // Its node goes offline: the session moves, and both instances follow the move.
  ASSERT_TRUE(db_->Exec("UPDATE nodes SET status = 'offline' WHERE node_id = ?", {first}).ok());
  // A write from outside both instances: their node snapshots see it within a second.
  std::this_thread::sleep_for(1100ms);
  const std::string moved = Fetch(b, "alice+session=trip");
  EXPECT_NE(moved, first);
  EXPECT_FALSE(moved.empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fetch(i % 2 ? b : a, "alice+session=trip"), moved) << i;
}

}  // namespace
