// Targeting through the whole service: real microsocks nodes with countries,
// regions, groups and unlock statuses, an origin behind them, clients that put
// their wishes into the SOCKS5 user name. Which node served a connection is
// read from the service's "释放后端节点" line (each node has its own port).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bcrypt.h"
#include "db/db.h"
#include "nodes.h"
#include "process.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Process;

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

// What a login and a CONNECT to the origin came to.
struct Outcome {
  int auth = -1;   // RFC 1929 status; -1 when the exchange broke before it
  int reply = -1;  // CONNECT reply code
  std::string page;
};

struct NodeDef {
  std::string id, country, region;
  std::optional<int64_t> group;
  std::vector<std::pair<std::string, bool>> unlocks;
};

// n1 DE eu-central group 1 netflix; n2 de eu-west disney (netflix locked);
// n3 US us-east netflix+disney; n4 FR eu-west group 1.
const std::vector<NodeDef> kNodes = {
    {"n1", "DE", "eu-central", 1, {{"netflix", true}}},
    {"n2", "de", "eu-west", std::nullopt, {{"netflix", false}, {"disney", true}}},
    {"n3", "US", "us-east", std::nullopt, {{"netflix", true}, {"disney", true}}},
    {"n4", "FR", "eu-west", 1, {}},
};

class Targeting : public ::testing::Test {
 protected:
  // The nodes, the origin and a database (SQLite, or a fresh PostgreSQL one).
  void Prepare(bool postgres) {
    std::filesystem::create_directories(dir_.path() / "data");
    std::string dsn;
    db::Dialect dialect = db::Dialect::kSQLite;
    if (postgres) {
      auto f = DsnFields(qvtest::FreshPgDatabase());
      dbLines_ = "    type: postgres\n    host: " + f["host"] + "\n    port: " + f["port"] +
                 "\n    user: " + f["user"] + "\n    database: " + f["dbname"] + "\n    sslmode: disable\n";
      dsn = "host=" + f["host"] + " port=" + f["port"] + " user=" + f["user"] + " dbname=" + f["dbname"];
      dialect = db::Dialect::kPostgres;
    } else {
      dsn = dir_.file("data/proxy.db");
      dbLines_ = "    type: sqlite\n    path: " + dsn + "\n";
    }
    auto d = db::Database::Open(dialect, dsn);
    ASSERT_TRUE(d.ok()) << d.error().text();
    db_ = *d;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO node_groups (id, name) VALUES (1, 'premium')").ok());
    auto hash = base::HashPassword("wonder", 4);
    ASSERT_TRUE(hash.ok());
    for (const auto& [name, group] : std::vector<std::pair<std::string, std::optional<int64_t>>>{
             {"alice", std::nullopt}, {"bob", 1}, {"carol+vip", std::nullopt}}) {
      db::Value g = group ? db::Value(*group) : db::Value(db::Null{});
      auto u =
          db_->Exec("INSERT INTO users (username, password_hash, status, node_group_id) VALUES (?, ?, ?, ?)",
                    {name, *hash, std::string("active"), g});
      ASSERT_TRUE(u.ok()) << u.error().text();
    }
    for (const NodeDef& n : kNodes) {
      socks_.push_back(std::make_unique<qvtest::Microsocks>());
      const int64_t port = socks_.back()->port();
      port_[port] = n.id;
      db::Value g = n.group ? db::Value(*n.group) : db::Value(db::Null{});
      auto r = db_->Insert(
          "INSERT INTO nodes (node_id, name, host, port, country, region, node_group_id, status) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {n.id, n.id, std::string("127.0.0.1"), port, n.country, n.region, g, std::string("online")});
      ASSERT_TRUE(r.ok()) << r.error().text();
      for (const auto& [service, unlocked] : n.unlocks) {
        ASSERT_TRUE(db_->Exec("INSERT INTO unlock_statuses (node_id, service, unlocked) VALUES (?, ?, ?)",
                              {*r, service, unlocked})
                        .ok());
      }
    }
    origin_ = std::make_unique<qvtest::Origin>();
  }

  // One more service instance on the database; its SOCKS5 port.
  int Start() {
    const int n = static_cast<int>(services_.size());
    const auto home = dir_.path() / ("svc" + std::to_string(n));
    std::filesystem::create_directories(home / "configs");
    const int socks = qvtest::FreePort();
    int api = qvtest::FreePort();
    while (api == socks) api = qvtest::FreePort();
    // Random choice, so that only targeting and sessions keep a client on a node.
    qvtest::WriteFile(
        (home / "configs/scheduler.yaml").string(),
        "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api) +
            // The refusals below come from one address: no throttle pauses.
            "\n    login_fail_limit: 0"
            "\nsocks5:\n    host: 127.0.0.1\n    port: " +
            std::to_string(socks) +
            "\n    max_connections: 100\n    timeout: 10\n    upstream: socks5\n"
            "scheduler:\n    strategy: random\n    health_check_interval: 3600\n"
            "    session_ttl: 600\ndatabase:\n" +
            dbLines_);
    services_.push_back(std::make_unique<Process>(QV_SCHEDULER_BIN, home.string()));
    EXPECT_TRUE(services_.back()->WaitForLog("SOCKS5 服务器启动")) << services_.back()->Stderr();
    ports_.push_back(socks);
    return socks;
  }

  // Logs in as user and asks for the origin, then reads its page.
  Outcome Connect(int socksPort, const std::string& user, const std::string& pass = "wonder") {
    Outcome o;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(socksPort));
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto readN = [&](size_t n) {
      std::string got;
      char buf[4096];
      while (got.size() < n) {
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      return got;
    };
    auto send = [&](const std::string& s) { return write(fd, s.data(), s.size()) == ssize_t(s.size()); };
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send(std::string("\x05\x01\x02", 3)) &&
        readN(2) == std::string("\x05\x02", 2) &&
        send("\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass)) {
      std::string st = readN(2);
      if (st.size() == 2) o.auth = static_cast<unsigned char>(st[1]);
      const uint16_t port = origin_->port();
      if (o.auth == 0 &&
          send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xFF))) {
        std::string rep = readN(10);
        if (rep.size() == 10) o.reply = static_cast<unsigned char>(rep[1]);
        if (o.reply == 0 && send("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
          char buf[4096];
          ssize_t r;
          while ((r = read(fd, buf, sizeof buf)) > 0) o.page.append(buf, static_cast<size_t>(r));
        }
      }
    }
    close(fd);
    return o;
  }

  // Log lines of every instance with that message.
  std::vector<boost::json::object> Logs(const std::string& msg, int only = -1) const {
    std::vector<boost::json::object> out;
    for (size_t i = 0; i < services_.size(); ++i) {
      if (only >= 0 && static_cast<size_t>(only) != i) continue;
      for (auto& o : services_[i]->Log()) {
        if (o.at("msg").as_string() == msg) out.push_back(o);
      }
    }
    return out;
  }
  // The node that served the connection just made through instance `via`:
  // waits for one more "释放后端节点" line there than `before`, and names its node.
  std::string LastNode(size_t before, int via) {
    for (int i = 0; i < 500; ++i) {
      auto lines = Logs("释放后端节点", via);
      if (lines.size() > before) return port_[lines.back().at("port").as_int64()];
      std::this_thread::sleep_for(10ms);
    }
    return "<none>";
  }
  // The nodes that served `n` connections of `user` through instance `via`.
  // At most one connection per 12 ms: the log keeps only the first 100 lines of
  // one message in a second, and each connection is told by its line.
  std::set<std::string> Served(const std::string& user, int n, int via = 0) {
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(paced_);
      paced_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(12);
      const size_t before = Logs("释放后端节点", via).size();
      Outcome o = Connect(ports_[via], user);
      EXPECT_EQ(o.reply, 0) << user;
      EXPECT_NE(o.page.find("origin host=127.0.0.1"), std::string::npos) << user << ": " << o.page;
      out.insert(LastNode(before, via));
    }
    return out;
  }
  // Written beside the services, as another instance would: they see it once
  // their copy of the online nodes is older than its limit of a second.
  void SetStatus(const std::string& node, const char* status) {
    ASSERT_TRUE(db_->Exec("UPDATE nodes SET status = ? WHERE node_id = ?", {std::string(status), node}).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  qvtest::TempDir dir_;
  std::string dbLines_;
  std::shared_ptr<db::Database> db_;
  std::vector<std::unique_ptr<qvtest::Microsocks>> socks_;
  std::map<int64_t, std::string> port_;  // node port -> node id
  std::unique_ptr<qvtest::Origin> origin_;
  std::vector<std::unique_ptr<Process>> services_;
  std::vector<int> ports_;
  std::chrono::steady_clock::time_point paced_{};
};

using Nodes = std::set<std::string>;

TEST_F(Targeting, EachFilterAloneAndCombinedKeepsToItsNodes) {
  Prepare(false);
  Start();
  const struct {
    std::string user;
    Nodes allowed;
  } cases[] = {
      {"alice", {"n1", "n2", "n3", "n4"}},
      {"alice+country=de", {"n1", "n2"}},  // the node's country in any case
      {"alice+country=US", {"n3"}},
      {"alice+region=eu-west", {"n2", "n4"}},
      {"alice+service=netflix", {"n1", "n3"}},  // n2 has netflix locked
      {"alice+service=netflix,disney", {"n3"}},
      {"alice+service=disney+service=netflix", {"n3"}},
      {"alice+country=de+region=eu-west", {"n2"}},
      {"alice+country=de+service=netflix", {"n1"}},
      {"alice+region=eu-west+service=disney", {"n2"}},
      // A user with a group only ever gets that group's nodes.
      {"bob", {"n1", "n4"}},
      {"bob+region=eu-west", {"n4"}},
      // An account whose name holds the separator logs in as itself.
      {"carol+vip", {"n1", "n2", "n3", "n4"}},
  };
  for (const auto& c : cases) {
    Nodes got = Served(c.user, 12);
    for (const auto& n : got) {
      EXPECT_TRUE(c.allowed.count(n)) << c.user << " got " << n;
    }
    if (c.allowed.size() == 1) {
      EXPECT_EQ(got, c.allowed) << c.user;
    }
  }
  // Random choice over four nodes in 12 connections: more than one seen.
  EXPECT_GT(Served("alice", 12).size(), 1u);
}

TEST_F(Targeting, NoNodeLeftFailsTheRequestAndNamesTheReason) {
  Prepare(false);
  const int port = Start();
  for (const auto& [user, reason] : std::vector<std::pair<std::string, std::string>>{
           {"alice+country=jp", "country=jp"},
           {"alice+region=eu-west+service=netflix", "service=netflix"},
           {"bob+country=us", "country=us"},  // n3 is not in bob's group
       }) {
    const size_t before = Logs("选择节点失败").size();
    Outcome o = Connect(port, user);
    EXPECT_EQ(o.auth, 0) << user;
    EXPECT_EQ(o.reply, 4) << user;
    auto lines = Logs("选择节点失败");
    ASSERT_GT(lines.size(), before) << user;
    const std::string err(lines.back().at("error").as_string());
    EXPECT_NE(err.find("没有可用的节点"), std::string::npos) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << user << ": " << err;
  }
}

TEST_F(Targeting, UnknownOrMalformedParametersRefuseTheLogin) {
  Prepare(false);
  const int port = Start();
  for (const auto& [user, why] : std::vector<std::pair<std::string, std::string>>{
           {"alice+colour=red", "colour=red"},
           {"alice+country", "country"},
           {"alice+country=", "country="},
           {"alice+", "\"\""},
           {"alice+session=bad!id", "session=bad!id"},
           {"alice+session=" + std::string(65, 'a'), "session="},
           {"alice+country=de+country=fr", "country=fr"},
           {"alice+service=netflix,", "service=netflix,"},
           {"carol+vip+country=de", "vip"},  // the account is "carol", the rest must parse
       }) {
    const size_t before = Logs("用户名参数无效").size();
    Outcome o = Connect(port, user);
    EXPECT_EQ(o.auth, 1) << user;
    auto lines = Logs("用户名参数无效");
    ASSERT_GT(lines.size(), before) << user;
    EXPECT_EQ(lines.back().at("level").as_string(), "warn");
    EXPECT_EQ(lines.back().at("username").as_string(), user);
    EXPECT_NE(std::string(lines.back().at("error").as_string()).find(why), std::string::npos)
        << user << ": " << lines.back().at("error").as_string();
  }
  // Nowhere the password.
  for (const auto& s : services_) EXPECT_EQ(s->Stdout().find("wonder"), std::string::npos);
  // A wrong password with valid parameters is refused like any wrong password.
  EXPECT_EQ(Connect(port, "alice+country=de", "nope").auth, 1);
}

TEST_F(Targeting, StickySessionKeepsItsNodeAndMovesWhenItGoesOfflineOrFails) {
  Prepare(false);
  Start();
  Nodes first = Served("alice+session=k3f9", 20);
  ASSERT_EQ(first.size(), 1u);
  const std::string bound = *first.begin();
  // Another session id, and another user with the same id, are sessions of their own:
  // over a few sessions of alice, more than one node comes up.
  Nodes others;
  for (int i = 0; i < 8; ++i) {
    Nodes s = Served("alice+session=other" + std::to_string(i), 2);
    EXPECT_EQ(s.size(), 1u);
    others.insert(s.begin(), s.end());
  }
  EXPECT_GT(others.size(), 1u);

  SetStatus(bound, "offline");
  Nodes moved = Served("alice+session=k3f9", 10);
  ASSERT_EQ(moved.size(), 1u);
  const std::string next = *moved.begin();
  EXPECT_NE(next, bound);
  // Back online, the session stays where it went.
  SetStatus(bound, "online");
  EXPECT_EQ(Served("alice+session=k3f9", 5), Nodes{next});

  // The node fails under the session while the database still has it online:
  // the front fails over and the session follows the node that worked.
  for (size_t i = 0; i < kNodes.size(); ++i) {
    if (kNodes[i].id == next) socks_[i]->Stop();
  }
  Nodes after = Served("alice+session=k3f9", 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(*after.begin(), next);
  EXPECT_FALSE(Logs("连接后端失败").empty());

  // A session respects the filters beside it.
  Nodes de = Served("alice+country=de+session=de1", 10);
  ASSERT_EQ(de.size(), 1u);
  EXPECT_TRUE(*de.begin() == "n1" || *de.begin() == "n2");
}

TEST_F(Targeting, TwoInstancesOnOnePostgresAgreeOnASession) {
  QV_REQUIRE_PG();
  Prepare(true);
  Start();
  Start();
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Nodes s = Served("alice+session=shared", 1, i % 2);
    seen.insert(s.begin(), s.end());
  }
  ASSERT_EQ(seen.size(), 1u);
  const std::string bound = *seen.begin();
  SetStatus(bound, "offline");
  Nodes moved = Served("alice+session=shared", 1, 0);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(*moved.begin(), bound);
  // The other instance follows the move.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Served("alice+session=shared", 1, (i + 1) % 2), moved);
}

}  // namespace
