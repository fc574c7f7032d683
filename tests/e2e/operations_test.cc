// The service as an operator runs it: a graceful stop that lets running relays
// finish (within socks5.drain_timeout, cut short by a second signal) while both
// listeners refuse newcomers, and /metrics behind the administrator check or on
// a loopback listener of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/bcrypt.h"
#include "db/db.h"
#include "exposition.h"
#include "models/models.h"
#include "net.h"
#include "process.h"
#include "repository/repository.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Process;

// Runs the service binary against a temporary directory and a SQLite file that the test keeps open
// too, so rows can be added or read while the service runs. The fixture first writes the schema,
// two users and an echo node. Each test then writes a configuration, launches the process and
// opens tunnels with a small SOCKS5 client whose bytes come back from the echo node. Results are
// judged from exit codes, log lines, the metrics text and, for relayed bytes, the user's row. The
// rows must be in place before the launch, and a log line found by the fixture stays valid only
// until the next lookup.
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPass = "admin-pass";

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for each digit that has no
// input byte behind it. For "a" (0x61), n is 0x610000, the first two digits are 24 and 16, and the
// result is "YQ==". Empty input gives an empty string.
std::string Base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint8_t(in[i]) << 16;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // would overwrite the bits of the byte before it.
    if (i + 1 < in.size()) n |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[n & 63] : '=';
  }
  return out;
}

// An open SOCKS5 tunnel through the service (fd -1 when it could not be opened)
// and the RFC 1929 status it got.
struct Tunnel {
  int fd = -1;
  // 0 means the login was accepted; -1 means the exchange broke off before a status arrived.
  int authStatus = -1;
  // The code of the CONNECT reply, 0 when granted. It stays -1 unless the whole reply arrived, so
  // a broken exchange cannot pass for an open tunnel.
  int reply = -1;
  bool open() const { return fd >= 0 && authStatus == 0 && reply == 0; }
  // Can be called twice, since fd goes back to -1. The status and reply stay readable afterwards.
  // There is no destructor, so whoever holds the tunnel closes it.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Goes through greeting, login and CONNECT in turn and returns at the first step that fails. The
// fields of later steps then still hold -1, which tells the caller how far it got. On such a
// return fd may still be open, and closing it is left to the caller.
Tunnel Connect(int socksPort, const std::string& user, const std::string& pass) {
  Tunnel t;
  t.fd = nettest::Dial("127.0.0.1", static_cast<uint16_t>(socksPort));
  if (t.fd < 0) return t;
  // Offers username/password (02) as the one method, so a service that chose anything else ends
  // the exchange here.
  if (!nettest::SendAll(t.fd, nettest::Bytes("05 01 02")) ||
      nettest::ReadN(t.fd, 2) != nettest::Bytes("05 02"))
    return t;
  // Each length is a single byte, so neither name nor password may exceed 255 bytes. For
  // alice/alice-pass the message is 01 05 "alice" 0A "alice-pass".
  std::string sub =
      "\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass;
  if (!nettest::SendAll(t.fd, sub)) return t;
  std::string status = nettest::ReadN(t.fd, 2);
  if (status.size() != 2) return t;
  t.authStatus = static_cast<unsigned char>(status[1]);
  if (t.authStatus != 0) return t;
  if (!nettest::SendAll(t.fd, nettest::Bytes("05 01 00 01 7F 00 00 01 00 50"))) return t;
  // Ten bytes are a reply with an IPv4 bound address: 4 of header, 4 of address, 2 of port.
  std::string reply = nettest::ReadN(t.fd, 10);
  if (reply.size() == 10) t.reply = static_cast<unsigned char>(reply[1]);
  return t;
}

// Sends all of the data before reading any, so the path has to hold whatever comes back meanwhile.
// Each successful call moves data.size() bytes up and the same number down, which the byte counts
// in the tests rely on.
bool Echoes(int fd, const std::string& data) {
  return nettest::SendAll(fd, data) && nettest::ReadN(fd, data.size()) == data;
}

class Operations : public ::testing::Test {
 protected:
  // The database is filled before any process exists, and db_ stays open so that tests can change
  // nodes or read totals beside the running service.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "configs");
    std::filesystem::create_directories(dir_.path() / "data");
    auto opened = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    repos_ = std::make_unique<repository::Repositories>(repository::NewRepositories(db_));
    AddUser(kAdmin, kAdminPass);
    AddUser("alice", "alice-pass");
    models::InstallStatus st;
    st.Installed = true;
    st.DbType = "sqlite";
    st.AdminUser = kAdmin;
    ASSERT_TRUE(repository::CreateInstallStatus(*db_, st).ok());
    echo_ = std::make_unique<nettest::Backend>(nettest::Echo);
    AddNode("echo", echo_->port());
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT leaves its service running. SIGKILL cannot be caught,
    // so no drain delays the teardown, and Wait collects the process before the echo node goes
    // away.
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGKILL);
      proc_->Wait();
    }
    // Null when SetUp failed before creating it; TearDown runs even then.
    if (echo_) echo_->Stop();
  }

  void AddUser(const std::string& name, const std::string& pass) {
    models::User u;
    u.Username = name;
    u.PasswordHash = *base::HashPassword(pass);
    u.Status = std::string(models::kUserActive);
    auto s = repos_->User.Create(u);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // Can also be called while the service runs. The id is what the node_id label in the metrics
  // shows.
  void AddNode(const std::string& id, int port) {
    models::Node node;
    node.NodeID = id;
    node.Name = id;
    node.Host = "127.0.0.1";
    node.Port = port;
    node.Status = std::string(models::kNodeOnline);
    node.MaxConnections = 1000;
    auto s = repos_->Node.Create(node);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // The configuration with extra lines for the socks5 and server sections.
  void WriteConfig(const std::string& socksLines, const std::string& serverLines = "") {
    // Picked anew on each call, so api_ and socks_ belong to the latest configuration only.
    api_ = qvtest::FreePort();
    socks_ = qvtest::FreePort();
    // The extra lines land inside their sections, so they need a four-space indent and a closing
    // newline. Health checks are an hour apart, which keeps node states as the test set them,
    // while traffic is counted every second so that a flush can fall within a test.
    qvtest::WriteFile(dir_.file("configs/scheduler.yaml"),
                      "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " +
                          std::to_string(api_) + "\n    mode: release\n" + serverLines +
                          "socks5:\n    host: 127.0.0.1\n    port: " + std::to_string(socks_) +
                          "\n    max_connections: 100\n    timeout: 30\n    upstream: raw\n" + socksLines +
                          "scheduler:\n    health_check_interval: 3600\n    traffic_count_interval: 1\n"
                          "database:\n    type: sqlite\n    path: data/proxy.db\n");
  }
  void Start(const std::string& socksLines, const std::string& serverLines = "") {
    WriteConfig(socksLines, serverLines);
    proc_ = std::make_unique<Process>(QV_SCHEDULER_BIN, dir_.path().string());
    ASSERT_TRUE(proc_->WaitForLog("调度中心启动完成")) << proc_->Stderr();
    ASSERT_TRUE(proc_->WaitForLog("SOCKS5 服务器启动")) << proc_->Stderr();
    // The log lines are not taken as proof that the API port answers, so /health is polled up to
    // 200 times, 25 ms apart. Running out is no failure here; the test's own requests would show
    // it.
    for (int i = 0; i < 200 && qvtest::HttpRequest(api_, "GET", "/health").status != 200; ++i)
      std::this_thread::sleep_for(25ms);
  }

  // Returns the first line with this message, or null. The pointer leads into log_, which the next
  // call replaces, so finish with one result before looking up another.
  const boost::json::object* LogLine(const std::string& msg) {
    log_ = proc_->Log();
    for (const auto& o : log_)
      if (o.at("msg").as_string() == msg) return &o;
    return nullptr;
  }

  // Sends the administrator's Basic credentials unless told not to. A status of 0 means no answer
  // came, as from a closed port.
  qvtest::HttpReply Metrics(int port, bool withAdmin = true) {
    std::vector<std::string> headers;
    if (withAdmin)
      headers.push_back("Authorization: Basic " + Base64(std::string(kAdmin) + ":" + kAdminPass));
    return qvtest::HttpRequest(port, "GET", "/metrics", "", headers);
  }

  // Declared first and so destroyed last, after the database handle and the process that use files
  // in it.
  qvtest::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<nettest::Backend> echo_;
  std::unique_ptr<Process> proc_;
  std::vector<boost::json::object> log_;
  int api_ = 0, socks_ = 0;
};

// A relay open across SIGTERM keeps moving bytes while neither listener takes
// anyone new; when the client ends it, the process flushes its counts and exits 0.
TEST_F(Operations, RelayRunningAcrossSigtermFinishesAndTheProcessThenExits) {
  Start("    drain_timeout: 30\n");
  Tunnel t = Connect(socks_, "alice", "alice-pass");
  ASSERT_TRUE(t.open()) << proc_->Stderr();
  ASSERT_TRUE(Echoes(t.fd, "before"));

  proc_->Signal(SIGTERM);
  ASSERT_TRUE(proc_->WaitForLog("开始排空连接")) << proc_->Stderr();
  const auto* begun = LogLine("开始排空连接");
  ASSERT_NE(begun, nullptr);
  EXPECT_EQ(begun->at("connections").as_int64(), 1);

  const std::string payload(200000, 'x');
  EXPECT_TRUE(Echoes(t.fd, payload)) << "the running relay goes on";
  EXPECT_LT(nettest::Dial("127.0.0.1", static_cast<uint16_t>(socks_)), 0) << "the SOCKS5 listener is closed";
  EXPECT_EQ(qvtest::HttpRequest(api_, "GET", "/health").status, 0) << "the API listener is closed";
  std::this_thread::sleep_for(1500ms);  // past a count interval: a flush while draining
  EXPECT_TRUE(Echoes(t.fd, "still"));
  EXPECT_TRUE(proc_->Running());

  // The drain may take 30 s, so an exit within 5 s of the close shows that the end of the relay,
  // not the time-out, let the process go.
  const auto closed = std::chrono::steady_clock::now();
  t.Close();
  EXPECT_EQ(proc_->Wait(10s), 0) << proc_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
  const auto* done = LogLine("排空完成");
  ASSERT_NE(done, nullptr) << proc_->Stdout();
  EXPECT_EQ(done->at("remaining").as_int64(), 0);
  EXPECT_EQ(LogLine("排空超时，断开剩余连接"), nullptr);
  // log_ was last refilled by the lookup just above, after the process had exited, so its last
  // entry is the final line of the run.
  EXPECT_EQ(log_.back().at("msg").as_string(), "服务器已关闭");

  auto used = db_->QueryOne("SELECT traffic_used FROM users WHERE username = ?", {"alice"});
  ASSERT_TRUE(used.ok());
  // The echo sends every byte back, so each counts twice: 2 * (6 + 200000 + 5) = 400022, the 5
  // being "still".
  const int64_t relayed = 2 * static_cast<int64_t>(std::string("before").size() + payload.size() + 5);
  EXPECT_EQ(used->Int(0), relayed) << "every byte of the drained relay is counted";
}

// A relay that does not end: cut at the drain's time-out, at once by a second
// signal, or at once without a drain. The process exits 0 every time.
TEST_F(Operations, RelayThatDoesNotEndIsCut) {
  struct Case {
    const char* name;
    const char* socksLines;
    int second;  // a signal sent once the drain has begun; 0: none
    const char* warning;
    std::chrono::milliseconds atLeast, atMost;
  };
  // The time bounds tell the causes apart: with a 2 s drain the stop must take at least 1.8 s,
  // while with a 30 s drain an end within 4 s can only come from the second signal. A null warning
  // marks the case where no drain may begin.
  const Case cases[] = {
      {"time-out", "    drain_timeout: 2\n", 0, "排空超时，断开剩余连接", 1800ms, 6s},
      {"second SIGTERM", "    drain_timeout: 30\n", SIGTERM, "再次收到退出信号，立即断开剩余连接", 0ms, 4s},
      {"SIGINT after SIGTERM", "    drain_timeout: 30\n", SIGINT, "再次收到退出信号，立即断开剩余连接", 0ms,
       4s},
      {"no drain", "    drain_timeout: 0\n", 0, nullptr, 0ms, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the process of the previous case, which has already been waited for. The database
    // carries over.
    Start(c.socksLines);
    Tunnel t = Connect(socks_, "alice", "alice-pass");
    ASSERT_TRUE(t.open()) << proc_->Stderr();
    ASSERT_TRUE(Echoes(t.fd, "hello"));

    const auto t0 = std::chrono::steady_clock::now();
    proc_->Signal(SIGTERM);
    if (c.second != 0) {
      // Pending signals of the same kind merge into one, so a second SIGTERM sent too early could
      // be lost. The log line shows that the first has been acted on.
      ASSERT_TRUE(proc_->WaitForLog("开始排空连接")) << proc_->Stderr();
      proc_->Signal(c.second);
    }
    EXPECT_EQ(proc_->Wait(15s), 0) << proc_->Stderr();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_TRUE(nettest::AtEnd(t.fd)) << "the client sees its tunnel end";
    t.Close();
    if (c.warning != nullptr) {
      const auto* warned = LogLine(c.warning);
      ASSERT_NE(warned, nullptr) << proc_->Stdout();
      EXPECT_EQ(warned->at("connections").as_int64(), 1);
      // Completion is logged even after a cut. This lookup replaces log_, so warned must not be
      // used from here on.
      EXPECT_NE(LogLine("排空完成"), nullptr);
    } else {
      EXPECT_EQ(LogLine("开始排空连接"), nullptr) << "drain_timeout 0 does not drain";
    }
    EXPECT_EQ(LogLine("服务器已关闭") != nullptr, true);
  }
}

// /metrics on the API port: refused without the administrator's credentials;
// with them, text that parses, whose counters follow logins, relays, node
// failures and requests, and that names no user.
TEST_F(Operations, MetricsFollowTheTrafficBehindTheAdministratorCheck) {
  Start("");
  auto anonymous = Metrics(api_, false);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;

  // The baseline is taken after Start, so its /health polls, whose number varies, do not enter the
  // differences below.
  auto before = exposition::Parse(Metrics(api_).body);
  ASSERT_EQ(before.error, "");
  Tunnel t = Connect(socks_, "alice", "alice-pass");
  ASSERT_TRUE(t.open());
  ASSERT_TRUE(Echoes(t.fd, std::string(1000, 'y')));
  t.Close();
  for (const char* user : {"alice", "nobody"}) {
    Tunnel bad = Connect(socks_, user, "wrong-pass");
    EXPECT_EQ(bad.authStatus, 1);
    bad.Close();
  }
  // The only online node now refuses every dial.
  ASSERT_TRUE(
      db_->Exec("UPDATE nodes SET status = ? WHERE node_id = ?", {std::string(models::kNodeOffline), "echo"})
          .ok());
  const int dead = qvtest::FreePort();
  AddNode("dead", dead);
  // Written beside the service, as another instance would: its node snapshot sees it within a second.
  std::this_thread::sleep_for(1100ms);
  // The login succeeds, but with no other online node to turn to, CONNECT is answered with 04,
  // host unreachable.
  Tunnel failing = Connect(socks_, "alice", "alice-pass");
  EXPECT_EQ(failing.reply, 0x04);
  failing.Close();
  EXPECT_EQ(qvtest::HttpRequest(api_, "GET", "/health").status, 200);
  std::this_thread::sleep_for(300ms);  // the connection handlers finish their last counts

  auto reply = Metrics(api_);
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.headers.find("text/plain; version=0.0.4"), std::string::npos) << reply.headers;
  auto after = exposition::Parse(reply.body);
  ASSERT_EQ(after.error, "") << reply.body;
  // The growth of a counter since the baseline. A series missing before counts as 0, since it may
  // first appear with its first event; one missing now gives -1 or less, so it fails even where 0
  // is expected.
  auto moved = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    return after.Value(name, labels).value_or(-1) - before.Value(name, labels).value_or(0);
  };
  // One relayed tunnel, two refused logins and one tunnel to the dead node make 4 connections; the
  // first and the last of them logged in, hence 2 logins.
  EXPECT_EQ(moved("quorvel_socks5_connections_total"), 4);
  EXPECT_EQ(after.Value("quorvel_socks5_connections_active"), 0);
  EXPECT_EQ(moved("quorvel_socks5_logins_total"), 2);
  EXPECT_EQ(moved("quorvel_socks5_login_failures_total", {{"reason", "credentials"}}), 2)
      << "a wrong password and an unknown user count alike";
  EXPECT_EQ(moved("quorvel_relay_bytes_total", {{"direction", "up"}}), 1000);
  EXPECT_EQ(moved("quorvel_relay_bytes_total", {{"direction", "down"}}), 1000);
  // Compared without the baseline, because this node did not exist when that was taken.
  EXPECT_EQ(after.Value("quorvel_upstream_failures_total", {{"node_id", "dead"}}), 1);
  // One choice per tunnel, and one more after the dead node failed (none left).
  EXPECT_EQ(moved("quorvel_node_selection_seconds_count"), 3);
  EXPECT_GT(moved("quorvel_db_call_seconds_count"), 0);
  EXPECT_GE(after.Value("quorvel_db_pool_connections_open").value_or(0), 1);
  EXPECT_EQ(moved("quorvel_http_requests_total", {{"route", "/health"}, {"code", "200"}, {"method", "GET"}}),
            1);
  EXPECT_GE(after.Value("quorvel_http_requests_total", {{"route", "/metrics"}, {"code", "401"}}).value_or(0),
            1);
  // A lower bound: this test makes four requests itself, and Start adds a varying number.
  EXPECT_GE(after.Value("quorvel_http_connections_total").value_or(0), 4);
  bool build = false;
  for (const auto& s : after.samples) build = build || (s.name == "quorvel_build_info" && s.value == 1);
  EXPECT_TRUE(build);
  // The quotes make the search match a whole label value, so a word such as admin inside a longer
  // text does not count.
  for (const char* name : {"alice", "nobody", kAdmin}) {
    EXPECT_EQ(reply.body.find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0);
}

// server.metrics_listen: a loopback listener that answers /metrics without
// credentials, the route gone from the API port; any other address ends the start.
TEST_F(Operations, MetricsOnALoopbackListenerOfTheirOwn) {
  const int port = qvtest::FreePort();
  Start("", "    metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
  qvtest::HttpReply own;
  // Polls only while nothing answers (status 0). Any real status ends the loop, so a 401 would
  // fail the check below instead of being retried.
  for (int i = 0; i < 200 && (own = Metrics(port, false)).status == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(exposition::Parse(own.body).error, "");
  // Asked with valid credentials, so the 404 means the route is absent, not that access was
  // refused.
  EXPECT_EQ(Metrics(api_).status, 404) << "not on the API port as well";
  EXPECT_EQ(qvtest::HttpRequest(port, "GET", "/api/v1/users").status, 404) << "nothing else there";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0);

  // Both wildcard addresses, an empty host, an address outside loopback and a host name.
  for (const char* addr : {"0.0.0.0:9100", ":9100", "[::]:9100", "192.0.2.1:9100", "metrics.example:9100"}) {
    SCOPED_TRACE(addr);
    // Quoted because YAML would read a plain value starting with '[' as a list.
    WriteConfig("", std::string("    metrics_listen: \"") + addr + "\"\n");
    Process p(QV_SCHEDULER_BIN, dir_.path().string());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(p.WaitForLog("指标监听地址必须是回环地址", 1s)) << p.Stdout() << p.Stderr();
  }
}

}  // namespace
