// Faults under the whole service on SQLite: a full filesystem under the database,
// a SIGKILL during a stream of writes, clients that reset or never speak, a node
// that never answers its connect, and no password anywhere in the log.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/bcrypt.h"
#include "base/time.h"
#include "db/db.h"
#include "models/models.h"
#include "net.h"
#include "process.h"
#include "repository/repository.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Process;
namespace fs = std::filesystem;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPass = "Adm1n-Secret-Pass";

std::string Base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(k[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The RFC 1929 status (-1: the exchange broke before it) and the CONNECT reply
// (-1: none) of one client; fd stays open for the caller.
struct Tunnel {
  int fd = -1;
  int authStatus = -1;
  int reply = -1;
  bool open() const { return authStatus == 0 && reply == 0; }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

Tunnel Connect(int socksPort, const std::string& user, const std::string& pass) {
  Tunnel t;
  t.fd = nettest::Dial("127.0.0.1", static_cast<uint16_t>(socksPort));
  if (t.fd < 0) return t;
  nettest::SetRecvTimeout(t.fd, 20s);
  if (!nettest::SendAll(t.fd, nettest::Bytes("05 01 02")) ||
      nettest::ReadN(t.fd, 2) != nettest::Bytes("05 02"))
    return t;
  std::string sub =
      "\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass;
  if (!nettest::SendAll(t.fd, sub)) return t;
  std::string status = nettest::ReadN(t.fd, 2);
  if (status.size() != 2) return t;
  t.authStatus = static_cast<unsigned char>(status[1]);
  if (t.authStatus != 0) return t;
  if (!nettest::SendAll(t.fd, nettest::Bytes("05 01 00 01 7F 00 00 01 00 50"))) return t;
  std::string reply = nettest::ReadN(t.fd, 10);
  if (reply.size() == 10) t.reply = static_cast<unsigned char>(reply[1]);
  return t;
}

bool Echoes(int fd, const std::string& data) {
  return nettest::SendAll(fd, data) && nettest::ReadN(fd, data.size()) == data;
}

// A loopback listener that never accepts and whose accept queue is full: the
// kernel drops every further SYN, so a connect to it neither succeeds nor fails.
class BlackHole {
 public:
  BlackHole() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(lfd_, 0) != 0)
      throw std::runtime_error("listen failed");
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue: once a connect stays pending, SYNs are being dropped.
    for (int i = 0; i < 16; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) return;  // pending: the queue is full
    }
    throw std::runtime_error("the accept queue never filled");
  }
  ~BlackHole() {
    for (int fd : fillers_) close(fd);
    close(lfd_);
  }
  uint16_t port() const { return port_; }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "configs");
    fs::create_directories(dir_.path() / "data");
  }
  void TearDown() override {
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
    proc_.reset();
    if (echo_) echo_->Stop();
    if (mounted_) umount2(dir_.file("data").c_str(), MNT_DETACH);
  }

  // The database with the administrator and, unless noNode, one echo node.
  void Seed(bool withEcho = true) {
    auto opened = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    repos_ = std::make_unique<repository::Repositories>(repository::NewRepositories(db_));
    AddUser(kAdmin, kAdminPass);
    models::InstallStatus st;
    st.Installed = true;
    st.DbType = "sqlite";
    st.AdminUser = kAdmin;
    ASSERT_TRUE(repository::CreateInstallStatus(*db_, st).ok());
    if (withEcho) {
      echo_ = std::make_unique<nettest::Backend>(nettest::Echo);
      AddNode("echo", echo_->port());
    }
  }
  void AddUser(const std::string& name, const std::string& pass) {
    models::User u;
    u.Username = name;
    u.PasswordHash = *base::HashPassword(pass);
    u.Status = std::string(models::kUserActive);
    auto s = repos_->User.Create(u);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  uint64_t AddNode(const std::string& id, uint16_t port) {
    models::Node node;
    node.NodeID = id;
    node.Name = id;
    node.Host = "127.0.0.1";
    node.Port = port;
    node.Status = std::string(models::kNodeOnline);
    node.MaxConnections = 1000000;
    auto s = repos_->Node.Create(node);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return node.ID;
  }

  void Start(int maxConnections = 1000, int timeout = 30) {
    api_ = qvtest::FreePort();
    socks_ = qvtest::FreePort();
    qvtest::WriteFile(
        dir_.file("configs/scheduler.yaml"),
        "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api_) +
            "\n    mode: release\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(socks_) +
            "\n    max_connections: " + std::to_string(maxConnections) +
            "\n    timeout: " + std::to_string(timeout) +
            "\n    upstream: raw\nscheduler:\n    health_check_interval: 3600\n"
            "database:\n    type: sqlite\n    path: data/proxy.db\n");
    proc_ = std::make_unique<Process>(QV_SCHEDULER_BIN, dir_.path().string());
    ASSERT_TRUE(proc_->WaitForLog("调度中心启动完成")) << proc_->Stderr();
    // The listener opens after the start line.
    ASSERT_TRUE(proc_->WaitForLog("SOCKS5 服务器启动")) << proc_->Stderr();
    // The API binds on its own thread and logs nothing when it does: ask until it answers.
    for (int i = 0; i < 200 && qvtest::HttpRequest(api_, "GET", "/health").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  qvtest::HttpReply Api(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& pass = kAdminPass) {
    return qvtest::HttpRequest(api_, method, target, body,
                               {"Authorization: Basic " + Base64(std::string(kAdmin) + ":" + pass),
                                "Content-Type: application/json"});
  }
  qvtest::HttpReply CreateUser(const std::string& name, const std::string& pass) {
    return Api("POST", "/api/v1/users", R"({"username":")" + name + R"(","password":")" + pass + R"("})");
  }

  int CountLog(const std::string& msg) {
    int n = 0;
    for (const auto& o : proc_->Log()) n += o.at("msg").as_string() == msg;
    return n;
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  qvtest::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<nettest::Backend> echo_;
  std::unique_ptr<Process> proc_;
  int api_ = 0, socks_ = 0;
  bool mounted_ = false;
};

// A client that resets its tunnel in the middle of a relay: the relay ends, its
// permit comes back (max_connections 1 lets the next client in), the node still serves.
TEST_F(Faults, ClientResetMidRelayFreesThePermit) {
  Seed();
  AddUser("alice", "alice-pass");
  Start(/*maxConnections=*/1);
  for (int round = 0; round < 3; ++round) {
    Tunnel t = Connect(socks_, "alice", "alice-pass");
    ASSERT_TRUE(t.open()) << round << " " << t.authStatus << " " << t.reply << proc_->Stderr();
    ASSERT_TRUE(Echoes(t.fd, std::string(64 << 10, 'x')));
    ASSERT_TRUE(nettest::SendAll(t.fd, std::string(256 << 10, 'y')));  // bytes still in flight
    linger lg{1, 0};
    setsockopt(t.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    t.Close();  // RST
    ASSERT_TRUE(WaitFor([&] { return CountLog("连接结束") == round + 1; }, 10s)) << proc_->Stderr();
  }
  Tunnel last = Connect(socks_, "alice", "alice-pass");
  EXPECT_TRUE(last.open()) << last.authStatus << " " << last.reply;
  EXPECT_TRUE(Echoes(last.fd, "after the resets"));
  last.Close();
  EXPECT_EQ(CountLog("达到最大连接数限制"), 0);
  EXPECT_TRUE(proc_->Running());
}

// 1 000 clients that connect and send nothing hold every permit until the
// deadline; then all are closed, and the whole capacity is free again.
TEST_F(Faults, SilentClientsAreFreedAtTheDeadline) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2400)
    GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  Seed();
  AddUser("alice", "alice-pass");
  constexpr int kN = 1000;
  Start(kN, /*timeout=*/2);
  const auto wave = [&](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = nettest::Dial("127.0.0.1", static_cast<uint16_t>(socks_));
      EXPECT_GE(fd, 0) << i;
      if (fd >= 0) fds.push_back(fd);
    }
    return fds;
  };
  auto silent = wave(kN);
  // The service accepts on several listeners at once, in no fixed order: a
  // client sent before the wave is taken would overtake some of it.
  ASSERT_TRUE(WaitFor([&] { return nettest::AcceptQueue(static_cast<uint16_t>(socks_)) == 0; }, 5s));
  // Every permit is taken: the next client is closed at once.
  ASSERT_TRUE(WaitFor(
      [&] {
        Tunnel t = Connect(socks_, "alice", "alice-pass");
        const bool refused = t.authStatus == -1;
        t.Close();
        return refused;
      },
      5s));
  const auto start = std::chrono::steady_clock::now();
  int ended = 0;
  for (int fd : silent) {
    nettest::SetRecvTimeout(fd, 10s);
    ended += nettest::AtEnd(fd);
    close(fd);
  }
  EXPECT_EQ(ended, kN) << "every silent client is closed by the deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // All permits back: a second wave of kN - 1 silent clients leaves room for exactly one login.
  ASSERT_TRUE(WaitFor([&] { return CountLog("达到最大连接数限制") > 0; }, 1s));
  const int refusedBefore = CountLog("达到最大连接数限制");
  auto again = wave(kN - 1);
  Tunnel t = Connect(socks_, "alice", "alice-pass");
  EXPECT_TRUE(t.open()) << t.authStatus << " " << t.reply << " " << proc_->Stderr().substr(0, 2000);
  EXPECT_TRUE(Echoes(t.fd, "through"));
  t.Close();
  EXPECT_EQ(CountLog("达到最大连接数限制"), refusedBefore);
  for (int fd : again) close(fd);
}

// A node whose connect never completes: the client gets its failure reply
// within the front's time-out, and with a second node the tunnel fails over.
TEST_F(Faults, NodeThatNeverAnswersItsConnect) {
  Seed(/*withEcho=*/false);
  AddUser("alice", "alice-pass");
  BlackHole hole;
  AddNode("hole", hole.port());
  Start(1000, /*timeout=*/2);
  auto t0 = std::chrono::steady_clock::now();
  Tunnel t = Connect(socks_, "alice", "alice-pass");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(t.authStatus, 0);
  EXPECT_EQ(t.reply, 0x04) << "host unreachable after the only node timed out";
  EXPECT_LT(took, 8s);
  EXPECT_GE(took, 1500ms);
  t.Close();
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(), 0);

  echo_ = std::make_unique<nettest::Backend>(nettest::Echo);
  AddNode("echo", echo_->port());
  Start(1000, /*timeout=*/2);
  for (int i = 0; i < 4; ++i) {
    Tunnel ok = Connect(socks_, "alice", "alice-pass");
    EXPECT_TRUE(ok.open()) << i << " " << ok.reply;
    EXPECT_TRUE(Echoes(ok.fd, "failover"));
    ok.Close();
  }
}

// SIGKILL while three streams write at once: administrators creating users and
// switching nodes on and off, and agents sending heartbeats. Each stream is
// sequential per row, so after the kill a row holds either its last answered
// write or the one in flight: every write answered 2xx is in the file, and the
// file is intact.
TEST_F(Faults, KillDuringWritesLosesNoAnsweredWrite) {
  Seed();
  constexpr int kAgents = 3, kSwitchers = 2;
  std::vector<uint64_t> switchedIDs;
  for (int k = 0; k < kAgents; ++k) AddNode("hb" + std::to_string(k), 9);
  for (int k = 0; k < kSwitchers; ++k) switchedIDs.push_back(AddNode("sw" + std::to_string(k), 9));
  Start();

  // Per sequential stream: the last number sent and the last answered 2xx
  // (with the wall-clock time just before that one was sent).
  struct Stream {
    std::atomic<int> sent{0}, answered{0};
    base::Time answeredSentAt;
  };
  std::mutex mu;
  std::vector<std::string> users;
  std::vector<Stream> agents(kAgents), switchers(kSwitchers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = CreateUser(name, "pw-" + name);
        if (r.status / 100 == 2) {
          std::lock_guard lock(mu);
          users.push_back(name);
        }
      }
    });
  }
  // Heartbeat i of agent k: online when i is even, i connections.
  for (int k = 0; k < kAgents; ++k) {
    writers.emplace_back([&, k] {
      for (int i = 1; !stop; ++i) {
        const auto at = base::Time::Now();
        agents[k].sent = i;
        auto r = qvtest::HttpRequest(api_, "POST", "/api/v1/agent/heartbeat",
                                     R"({"node_id":"hb)" + std::to_string(k) + R"(","online":)" +
                                         (i % 2 == 0 ? "true" : "false") + R"(,"connections":)" +
                                         std::to_string(i) + "}",
                                     {"Content-Type: application/json"});
        if (r.status / 100 != 2) continue;
        std::lock_guard lock(mu);
        agents[k].answered = i;
        agents[k].answeredSentAt = at;
      }
    });
  }
  // Switch i of node k: weight i, online when i is even, in one PUT.
  for (int k = 0; k < kSwitchers; ++k) {
    writers.emplace_back([&, k] {
      for (int i = 1; !stop; ++i) {
        switchers[k].sent = i;
        auto r = Api("PUT", "/api/v1/nodes/" + std::to_string(switchedIDs[k]),
                     R"({"weight":)" + std::to_string(i) + R"(,"status":")" +
                         (i % 2 == 0 ? "online" : "offline") + R"("})");
        if (r.status / 100 == 2) switchers[k].answered = i;
      }
    });
  }
  // Kill in the middle of the streams, once each has had writes answered.
  const bool busy = WaitFor(
      [&] {
        std::lock_guard lock(mu);
        bool all = users.size() >= 20;
        for (const auto& a : agents) all = all && a.answered >= 10;
        for (const auto& s : switchers) all = all && s.answered >= 5;
        return all;
      },
      30s);
  proc_->Signal(SIGKILL);
  proc_->Wait();
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(busy) << "the streams did not get going" << proc_->Stderr().substr(0, 2000);

  auto opened = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
  ASSERT_TRUE(opened.ok());
  auto check = (*opened)->QueryOne("PRAGMA integrity_check", {});
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check->Text(0), "ok");
  for (const auto& name : users) {
    auto row = (*opened)->QueryOne("SELECT id FROM users WHERE username = ?", {name});
    EXPECT_TRUE(row.ok()) << name << " was answered 2xx but is gone";
  }
  auto repos = repository::NewRepositories(*opened);
  for (int k = 0; k < kAgents; ++k) {
    auto node = repos.Node.FindByNodeID("hb" + std::to_string(k));
    ASSERT_TRUE(node.ok());
    const int answered = agents[k].answered, sent = agents[k].sent;
    EXPECT_GE(node->CurrentConnections, answered) << "heartbeat " << answered << " of hb" << k << " was lost";
    EXPECT_LE(node->CurrentConnections, sent);
    ASSERT_TRUE(node->LastHeartbeat.has_value());
    EXPECT_GE(*node->LastHeartbeat, agents[k].answeredSentAt) << "the answered heartbeat's time was lost";
  }
  for (int k = 0; k < kSwitchers; ++k) {
    auto node = repos.Node.FindByID(switchedIDs[k]);
    ASSERT_TRUE(node.ok());
    const int answered = switchers[k].answered, sent = switchers[k].sent;
    EXPECT_GE(node->Weight, answered) << "switch " << answered << " of sw" << k << " was lost";
    EXPECT_LE(node->Weight, sent);
    // One statement writes both columns: never half of a switch.
    EXPECT_EQ(node->Status, node->Weight % 2 == 0 ? models::kNodeOnline : models::kNodeOffline)
        << "weight " << node->Weight;
  }
  // The service starts again on the same file and takes writes of every kind.
  Start();
  EXPECT_EQ(CreateUser("after-kill", "pw").status, 201);
  EXPECT_EQ(qvtest::HttpRequest(api_, "POST", "/api/v1/agent/heartbeat", R"({"node_id":"hb0","online":true})",
                                {"Content-Type: application/json"})
                .status,
            200);
}

// The database on a small filesystem that fills up: writes fail with an error
// answer, the process keeps running, and once space is freed writes succeed.
TEST_F(Faults, FullFilesystemUnderTheDatabase) {
  if (mount("tmpfs", dir_.file("data").c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    if (std::getenv("CI") != nullptr && geteuid() == 0 && errno != EPERM)
      FAIL() << "mount tmpfs: " << std::strerror(errno);
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  }
  mounted_ = true;
  Seed();
  Start();
  ASSERT_EQ(CreateUser("before", "pw").status, 201);
  // Fill what is left.
  const std::string filler = dir_.file("data/filler");
  {
    std::ofstream f(filler, std::ios::binary);
    std::string block(64 << 10, 'z');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) f.flush();
  }
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = CreateUser("full-" + std::to_string(i) + std::string(200, 'n'), "pw");
    if (r.status >= 500) {
      ++failed;
      EXPECT_TRUE(r.body.starts_with(R"({"error":)")) << r.body;
    }
  }
  EXPECT_GT(failed, 0) << "no write failed on a full filesystem";
  EXPECT_TRUE(proc_->Running()) << proc_->Stderr();
  EXPECT_EQ(Api("GET", "/api/v1/users").status, 200) << "reads go on";

  fs::remove(filler);
  EXPECT_TRUE(WaitFor([&] { return CreateUser("after", "pw").status == 201; }, 5s)) << proc_->Stderr();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0);
  auto check = db_->QueryOne("PRAGMA integrity_check", {});
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->Text(0), "ok");
}

// A whole run that handles passwords in every way a client can send one: none
// of them shows up in any line the process wrote.
TEST_F(Faults, NoPasswordInTheLog) {
  Seed();
  Start();
  const std::vector<std::string> secrets = {kAdminPass, "Bob-Pass-71x", "Bob-New-Pass-92y", "Wrong-Guess-33z",
                                            "Carol-Pass-55q"};
  EXPECT_EQ(CreateUser("bob", secrets[1]).status, 201);
  EXPECT_EQ(CreateUser("carol", secrets[4]).status, 201);
  EXPECT_NE(CreateUser("carol", secrets[4]).status / 100, 2) << "a duplicate fails, its password in the body";
  EXPECT_EQ(Api("GET", "/api/v1/users", "", secrets[3]).status, 401);
  EXPECT_EQ(Api("GET", "/api/v1/users", "", secrets[3]).status, 401);
  Tunnel good = Connect(socks_, "bob", secrets[1]);
  EXPECT_TRUE(good.open());
  EXPECT_TRUE(Echoes(good.fd, "hello"));
  good.Close();
  Tunnel bad = Connect(socks_, "bob", secrets[3]);
  EXPECT_EQ(bad.authStatus, 1);
  bad.Close();
  Tunnel unknown = Connect(socks_, "nobody", secrets[3]);
  EXPECT_EQ(unknown.authStatus, 1);
  unknown.Close();
  auto list = Api("GET", "/api/v1/users");
  auto v = boost::json::parse(list.body);
  uint64_t bobID = 0;
  const auto& arr = v.is_array() ? v.as_array() : v.as_object().at("data").as_array();
  for (const auto& u : arr)
    if (u.as_object().at("username").as_string() == "bob")
      bobID = u.as_object().at("id").to_number<uint64_t>();
  ASSERT_NE(bobID, 0u) << list.body;
  EXPECT_EQ(
      Api("PUT", "/api/v1/users/" + std::to_string(bobID), R"({"password":")" + secrets[2] + R"("})").status,
      200);
  Tunnel changed = Connect(socks_, "bob", secrets[2]);
  EXPECT_TRUE(changed.open());
  changed.Close();
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(), 0);

  const std::string all = proc_->Stdout() + proc_->Stderr();
  EXPECT_GT(all.size(), 200u);
  EXPECT_NE(all.find("连接结束"), std::string::npos) << "the run's log is there";
  for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " appears in the log";
}

}  // namespace
