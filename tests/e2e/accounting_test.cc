// Accounting through the whole service, on SQLite and on PostgreSQL: bytes
// relayed by real SOCKS5 clients land in traffic_used, in the day's traffic
// record and in the statistics; expired and exhausted users are refused; a
// relay that crosses its quota is cut; a SIGTERM loses no count.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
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

// SetUp() stores this pair as a user and names it in the install status; Api() logs in with it.
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPass = "admin-pass";

// Standard alphabet with padding: three bytes become four characters. The 16 bytes of
// admin:admin-pass make five full groups and one byte over, hence 24 characters ending in two
// equals signs.
std::string Base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  // The loop leaves zero, one or two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts a byte above 127 could be a negative char, and its sign bits would
    // overwrite the other bytes of the group.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(k[(n >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    // Eight bits fill one character and the top two bits of the next: the single byte "a" (0x61)
    // gives YQ==.
    uint32_t n = uint8_t(in[i]) << 16;
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

// The last value of each keyword of a keyword/value connection string.
std::map<std::string, std::string> DsnFields(const std::string& dsn) {
  // Words are split at whitespace, so a value must not contain any. A repeated keyword overwrites
  // the earlier value, and a word without an equals sign is skipped.
  std::map<std::string, std::string> out;
  std::istringstream in(dsn);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// The outcome of a SOCKS5 login and CONNECT through the service.
struct Tunnel {
  // A plain descriptor that the struct does not close; whoever called Connect() owns it.
  int fd = -1;
  int authStatus = -1;  // RFC 1929 status byte; -1 when the exchange broke before it
  int reply = -1;       // the CONNECT reply code
  bool open() const { return fd >= 0 && authStatus == 0 && reply == 0; }
};

// Goes step by step and returns at the first failure, so the fields of steps not reached stay -1
// and show how far the exchange came. After a successful dial fd is set even if the login was
// refused.
Tunnel Connect(int socksPort, const std::string& user, const std::string& pass) {
  Tunnel t;
  t.fd = nettest::Dial("127.0.0.1", static_cast<uint16_t>(socksPort));
  if (t.fd < 0) return t;
  // Version 5, one method offered, method 2 (user name and password). As nothing else is offered,
  // 05 02 is the only answer that lets the login go on.
  std::string auth = nettest::Bytes("05 01 02");
  if (!nettest::SendAll(t.fd, auth) || nettest::ReadN(t.fd, 2) != nettest::Bytes("05 02")) return t;
  // Each length is a single byte, so name and password may have at most 255 bytes. For bob and
  // bob-pass the message is 01, 03, bob, 08, bob-pass: 14 bytes.
  std::string sub =
      "\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass;
  if (!nettest::SendAll(t.fd, sub)) return t;
  std::string status = nettest::ReadN(t.fd, 2);
  if (status.size() != 2) return t;
  // Through unsigned char, so that a status of 0xFF reads as 255 and not as the -1 that means no
  // status.
  t.authStatus = static_cast<unsigned char>(status[1]);
  if (t.authStatus != 0) return t;
  // CONNECT 127.0.0.1:80; the service sends the node nothing of it.
  if (!nettest::SendAll(t.fd, nettest::Bytes("05 01 00 01 7F 00 00 01 00 50"))) return t;
  // Four header bytes, an IPv4 address and a port. Reading exactly these ten leaves the stream at
  // the first relayed byte, where EchoRoundTrip() begins.
  std::string reply = nettest::ReadN(t.fd, 10);
  if (reply.size() == 10) t.reply = static_cast<unsigned char>(reply[1]);
  return t;
}

// Sends `size` bytes in chunks and reads each chunk's echo; the bytes that made
// the round trip.
int64_t EchoRoundTrip(int fd, size_t size, size_t chunk = 16 << 10) {
  // At most one chunk is under way at a time: each echo is read before the next send. Sending
  // everything first could fill the socket buffers in both directions and block.
  std::string buf(chunk, 'a');
  int64_t done = 0;
  while (static_cast<size_t>(done) < size) {
    // The last chunk is cut to what is left: 40000 bytes go as 16384, 16384 and 7232.
    const size_t n = std::min(chunk, size - static_cast<size_t>(done));
    if (!nettest::SendAll(fd, buf.substr(0, n))) break;
    // A chunk whose echo comes back incomplete adds nothing to the result, though part of it did
    // pass through the service.
    if (nettest::ReadN(fd, n).size() != n) break;
    done += static_cast<int64_t>(n);
  }
  return done;
}

// Each test gets its own directory, database and echo node. SetUp() does not start the service: a
// test first adds its users, then calls Start(). The test reads the counts through its own
// connection to the database that the service writes to.
class Accounting : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "configs");
    std::filesystem::create_directories(dir_.path() / "data");
    if (pg()) {
      QV_REQUIRE_PG();
      auto f = DsnFields(qvtest::FreshPgDatabase());
      // The configuration wants separate fields, so the connection string is taken apart. dbLines_
      // for the service and dsn_ for the test are built from the same fields and must keep naming
      // the same database.
      dbLines_ = "    type: postgres\n    host: " + f["host"] + "\n    port: " + f["port"] +
                 "\n    user: " + f["user"] + "\n    database: " + f["dbname"] + "\n    sslmode: disable\n";
      dsn_ = "host=" + f["host"] + " port=" + f["port"] + " user=" + f["user"] + " dbname=" + f["dbname"];
    } else {
      // The service gets the path relative to the test's directory, the test the full path of the
      // same file.
      dbLines_ = "    type: sqlite\n    path: data/proxy.db\n";
      dsn_ = dir_.file("data/proxy.db");
    }
    auto opened = db::Database::Open(GetParam(), dsn_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    // The tables must exist before the first user, the install status and the node are inserted
    // below.
    ASSERT_TRUE(db::Migrate(*db_).ok());
    repos_ = std::make_unique<repository::Repositories>(repository::NewRepositories(db_));

    AddUser(kAdmin, kAdminPass);
    models::InstallStatus st;
    st.Installed = true;
    st.DbType = pg() ? "postgres" : "sqlite";
    st.AdminUser = kAdmin;
    ASSERT_TRUE(repository::CreateInstallStatus(*db_, st).ok());

    // Started before the node is stored, since the node's row needs the port it listens on. It is
    // the only node, so every tunnel ends here whatever address the client asks for.
    echo_ = std::make_unique<nettest::Backend>(nettest::Echo);
    models::Node node;
    node.NodeID = "echo";
    node.Name = "echo";
    node.Host = "127.0.0.1";
    node.Port = echo_->port();
    node.Status = std::string(models::kNodeOnline);
    // Far above the 64 clients of the largest test, so that this limit does not come into play.
    node.MaxConnections = 1000000;
    ASSERT_TRUE(repos_->Node.Create(node).ok());
  }
  void TearDown() override {
    // Only for a test that ended before its own Stop(), for example at a failed assertion. proc_
    // and echo_ may still be null here, because TearDown() also runs after a SetUp() that failed.
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
    if (echo_) echo_->Stop();
  }

  bool pg() const { return GetParam() == db::Dialect::kPostgres; }

  // Starts the service; countInterval is scheduler.traffic_count_interval (0: left out).
  void Start(int countInterval = 0) {
    api_ = qvtest::FreePort();
    socks_ = qvtest::FreePort();
    // The hour between health checks is longer than a test runs, so no repeated check falls into
    // one.
    std::string yaml =
        "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api_) +
        "\n    mode: release\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(socks_) +
        "\n    max_connections: 1000\n    timeout: 30\n    upstream: raw\n"
        // No drain: a SIGTERM cuts open tunnels at once, and what it counts of them is under test.
        "    drain_timeout: 0\n"
        "scheduler:\n    health_check_interval: 3600\n";
    if (countInterval > 0) yaml += "    traffic_count_interval: " + std::to_string(countInterval) + "\n";
    // dbLines_ is already indented by four spaces to nest under this key.
    yaml += "database:\n" + dbLines_;
    qvtest::WriteFile(dir_.file("configs/scheduler.yaml"), yaml);
    proc_ = std::make_unique<Process>(QV_SCHEDULER_BIN, dir_.path().string());
    ASSERT_TRUE(proc_->WaitForLog("SOCKS5 服务器启动")) << proc_->Stderr();
    ASSERT_TRUE(proc_->WaitForLog("调度中心启动完成")) << proc_->Stderr();
    // The API binds on its own thread and logs nothing when it does: ask until it answers.
    for (int i = 0; i < 200 && qvtest::HttpRequest(api_, "GET", "/health").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Requires a clean exit. Once it returns, the service can write nothing more, so tests may
  // compare the stored counts exactly and without waiting.
  void Stop() {
    proc_->Signal(SIGTERM);
    ASSERT_EQ(proc_->Wait(), 0) << proc_->Stderr();
  }

  // Writes straight to the database, past the service's API. The defaults make a user without
  // quota or expiry; a non-zero `used` starts the user with traffic already spent.
  uint64_t AddUser(const std::string& name, const std::string& pass, int64_t quota = 0, int64_t used = 0,
                   std::optional<base::Time> expire = std::nullopt) {
    models::User u;
    u.Username = name;
    u.PasswordHash = *base::HashPassword(pass);
    u.TrafficQuota = quota;
    u.TrafficUsed = used;
    u.ExpireAt = expire;
    u.Status = std::string(models::kUserActive);
    auto s = repos_->User.Create(u);
    EXPECT_TRUE(s.ok()) << s.error().text();
    // Create() has filled in the ID.
    return u.ID;
  }

  int64_t TrafficUsed(uint64_t id) {
    auto r = db_->QueryOne("SELECT traffic_used FROM users WHERE id = ?", {id});
    // -1 lies below any real count, so WaitForUsed() simply keeps polling after a failed query.
    return r.ok() ? r->Int(0) : -1;
  }
  // (bytes_up, bytes_down) of the user's record of today; (-1, -1) without one.
  std::pair<int64_t, int64_t> Today(uint64_t id) {
    // The day is the UTC day at the moment of this query, so it has to be the one on which the
    // bytes were counted.
    auto r = db_->QueryOne("SELECT bytes_up, bytes_down FROM traffic_records WHERE user_id = ? AND day = ?",
                           {id, repository::UTCDay(base::Time::Now())});
    return r.ok() ? std::pair{r->Int(0), r->Int(1)} : std::pair<int64_t, int64_t>{-1, -1};
  }
  // Waits until the user's traffic_used reaches want (the flush runs every second).
  bool WaitForUsed(uint64_t id, int64_t want, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Also true when the count has passed want; a test that needs the exact number compares
      // again afterwards.
      if (TrafficUsed(id) >= want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  boost::json::object Api(const std::string& target) {
    auto r = qvtest::HttpRequest(api_, "GET", target, "",
                                 {"Authorization: Basic " + Base64(std::string(kAdmin) + ":" + kAdminPass)});
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    // Anything but a JSON object becomes an empty object instead of an exception from the parser.
    return !ec && v.is_object() ? v.as_object() : boost::json::object();
  }

  // The log entries with that message whose `username` is name.
  int LogLines(const std::string& msg, const std::string& name) {
    int n = 0;
    for (const auto& o : proc_->Log()) {
      if (o.at("msg").as_string() != msg) continue;
      // Checked for every entry with this message, whichever user it names.
      EXPECT_EQ(o.at("level").as_string(), "warn");
      if (o.contains("username") && o.at("username").as_string() == name) ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the process, the
  // echo node and the database handle that use it.
  qvtest::TempDir dir_;
  std::string dbLines_, dsn_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<nettest::Backend> echo_;
  std::unique_ptr<Process> proc_;
  int api_ = 0, socks_ = 0;
};

TEST_P(Accounting, RelayedBytesReachTheUserTheDayAndTheStatistics) {
  const uint64_t id = AddUser("alice", "alice-pass");
  Start();
  constexpr int64_t kSize = 300000;
  for (int i = 0; i < 2; ++i) {  // two tunnels, one sum
    Tunnel t = Connect(socks_, "alice", "alice-pass");
    ASSERT_TRUE(t.open()) << t.authStatus << " " << t.reply << proc_->Stderr();
    // Each tunnel carries 150000 bytes up and the same down. Both directions count towards
    // traffic_used, so two tunnels give 600000, while the day's record keeps 300000 for each
    // direction.
    ASSERT_EQ(EchoRoundTrip(t.fd, kSize / 2), kSize / 2);
    close(t.fd);
  }
  ASSERT_TRUE(WaitForUsed(id, 2 * kSize)) << TrafficUsed(id);
  EXPECT_EQ(TrafficUsed(id), 2 * kSize);
  EXPECT_EQ(Today(id), std::make_pair(kSize, kSize));

  auto overview = Api("/api/v1/stats/overview");
  std::vector<std::string> keys;
  for (const auto& kv : overview) keys.emplace_back(kv.key());
  // Boost.JSON keeps the members in the order of the body, so this pins their order as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"active_users", "online_nodes", "today_traffic", "total_nodes",
                                            "total_traffic", "total_users"}));
  EXPECT_EQ(overview["today_traffic"].as_int64(), 2 * kSize);
  EXPECT_EQ(overview["total_traffic"].as_int64(), 2 * kSize);
  EXPECT_EQ(overview["total_users"].as_int64(), 2);  // the administrator is a user too
  EXPECT_EQ(overview["active_users"].as_int64(), 2);
  EXPECT_EQ(overview["total_nodes"].as_int64(), 1);
  EXPECT_EQ(overview["online_nodes"].as_int64(), 1);

  auto traffic = Api("/api/v1/stats/traffic?user_id=" + std::to_string(id));
  ASSERT_EQ(traffic["data"].as_array().size(), 1u);
  const auto& day = traffic["data"].as_array()[0].as_object();
  EXPECT_EQ(day.at("date").as_string(), repository::UTCDay(base::Time::Now()));
  EXPECT_EQ(day.at("bytes_up").as_int64(), kSize);
  EXPECT_EQ(day.at("bytes_down").as_int64(), kSize);
  Stop();
}

TEST_P(Accounting, ExpiredAndExhaustedUsersAreRefusedLikeAWrongPassword) {
  const base::Time now = base::Time::Now();
  AddUser("expired", "pw-expired", 0, 0, now.Add(-1h));
  AddUser("spent", "pw-spent", 1000, 1000);
  // Has used 2^40 bytes with a quota of 0, and expires only tomorrow: neither check may refuse it.
  AddUser("unlimited", "pw-unlimited", 0, 1LL << 40, now.Add(24h));
  const uint64_t edge = AddUser("edge", "pw-edge", 100000);
  Start();

  // All three refusals carry the same status, so the client cannot tell the reasons apart; only
  // the log does.
  EXPECT_EQ(Connect(socks_, "expired", "wrong").authStatus, 1);
  EXPECT_EQ(Connect(socks_, "expired", "pw-expired").authStatus, 1);
  EXPECT_EQ(Connect(socks_, "spent", "pw-spent").authStatus, 1);
  Tunnel ok = Connect(socks_, "unlimited", "pw-unlimited");
  EXPECT_TRUE(ok.open()) << "quota 0 is no limit";
  close(ok.fd);
  EXPECT_EQ(LogLines("用户已过期", "expired"), 1) << "not for the wrong password";
  EXPECT_EQ(LogLines("用户流量已用尽", "spent"), 1);
  EXPECT_EQ(LogLines("用户已过期", "unlimited") + LogLines("用户流量已用尽", "unlimited"), 0);

  // Reaching the quota exactly closes the next login.
  Tunnel t = Connect(socks_, "edge", "pw-edge");
  ASSERT_TRUE(t.open());
  // 50000 bytes up and 50000 down make exactly the quota of 100000, so a user whose usage equals
  // the quota must already be refused.
  ASSERT_EQ(EchoRoundTrip(t.fd, 50000), 50000);
  close(t.fd);
  // Until the relay's end has been counted (it ends once the echo node saw the close).
  int status = 0;
  // A login that still succeeds is closed without sending anything, so the retries leave the usage
  // at exactly 100000. A broken exchange gives -1, which ends the loop and fails the check below.
  for (int i = 0; i < 100 && status == 0; ++i) {
    Tunnel again = Connect(socks_, "edge", "pw-edge");
    status = again.authStatus;
    if (again.fd >= 0) close(again.fd);
    if (status == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 1);
  EXPECT_GE(LogLines("用户流量已用尽", "edge"), 1);
  ASSERT_TRUE(WaitForUsed(edge, 100000));
  Stop();
}

TEST_P(Accounting, ARelayThatCrossesItsQuotaIsCut) {
  // Both directions count, so 1 MiB each way uses up these 2 MiB: 128 round trips of 8 KiB.
  constexpr int64_t kQuota = 2 << 20;
  const uint64_t id = AddUser("streamer", "pw-stream", kQuota);
  // Open relays are counted every second here. At the 60 seconds used without this setting, the
  // loop below would run out its 30 seconds before any count.
  Start(1);
  Tunnel t = Connect(socks_, "streamer", "pw-stream");
  ASSERT_TRUE(t.open());
  // Keeps sending and reading back until the service ends the tunnel.
  const auto started = std::chrono::steady_clock::now();
  int64_t moved = 0;
  std::string chunk(8 << 10, 's');
  while (std::chrono::steady_clock::now() - started < 30s) {
    if (!nettest::SendAll(t.fd, chunk)) break;
    const std::string back = nettest::ReadN(t.fd, chunk.size());
    // A partial echo is added too: those bytes reached the client, so the service must have
    // counted them.
    moved += static_cast<int64_t>(back.size());
    if (back.size() != chunk.size()) break;
    std::this_thread::sleep_for(2ms);  // about 4 MB/s each way: past the quota within a second
  }
  close(t.fd);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the relay was not cut";
  EXPECT_GE(2 * moved, kQuota);
  ASSERT_TRUE(proc_->WaitForLog("用户流量已用尽"));
  EXPECT_EQ(LogLines("用户流量已用尽", "streamer"), 1);
  EXPECT_EQ(Connect(socks_, "streamer", "pw-stream").authStatus, 1);
  ASSERT_TRUE(WaitForUsed(id, kQuota));
  Stop();
  // Every byte the client saw, and no more than it could have sent, was counted.
  EXPECT_GE(TrafficUsed(id), 2 * moved);
  // The last chunk may have gone up and come back to the service without reaching the client: 8192
  // bytes each way, 16384 in all.
  EXPECT_LE(TrafficUsed(id), 2 * moved + 2 * static_cast<int64_t>(chunk.size()));
}

TEST_P(Accounting, CountsSurviveATermSignal) {
  const uint64_t id = AddUser("bob", "bob-pass");
  Start();  // relays counted every 60 s: only the end of a relay and the shutdown count here
  Tunnel done = Connect(socks_, "bob", "bob-pass");
  ASSERT_TRUE(done.open());
  // These bytes are counted when their relay ends, the 70000 of the second tunnel only by the
  // shutdown. The sum below is right only if both paths work and neither counts twice.
  ASSERT_EQ(EchoRoundTrip(done.fd, 40000), 40000);
  close(done.fd);
  Tunnel open = Connect(socks_, "bob", "bob-pass");
  ASSERT_TRUE(open.open());
  ASSERT_EQ(EchoRoundTrip(open.fd, 70000), 70000);
  // The second tunnel is still open when the signal comes.
  Stop();
  EXPECT_TRUE(nettest::AtEnd(open.fd)) << "the shutdown ends open tunnels";
  close(open.fd);
  // No wait is needed, as the process has exited: 110000 bytes each way give 220000.
  EXPECT_EQ(TrafficUsed(id), 2 * (40000 + 70000));
  EXPECT_EQ(Today(id), std::make_pair(int64_t{110000}, int64_t{110000}));
}

TEST_P(Accounting, ConcurrentClientsLoseNoByte) {
  constexpr int kClients = 64;
  std::vector<uint64_t> ids;
  // Sixteen clients share each user, so many relays add to the same count at once.
  for (int i = 0; i < 4; ++i) ids.push_back(AddUser("c" + std::to_string(i), "pw"));
  // With a count every second, long tunnels are counted several times while open and once more at
  // their end; bytes lost or doubled between these would show in the sums.
  Start(1);
  std::atomic<int64_t> relayed{0};
  std::atomic<int> tunnels{0}, failures{0};
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Seeded with the client's number, so each client draws the same sequence in every run; only
      // the timing differs.
      std::mt19937 rng(static_cast<unsigned>(c));
      const std::string user = "c" + std::to_string(c % 4);
      while (std::chrono::steady_clock::now() < end) {
        Tunnel t = Connect(socks_, user, "pw");
        if (!t.open()) {
          ++failures;
          if (t.fd >= 0) close(t.fd);
          continue;
        }
        // Mostly short tunnels; every eighth stays open across several counts.
        const size_t size = std::uniform_int_distribution<size_t>(1, 200000)(rng);
        const bool longOne = rng() % 8 == 0;
        int64_t moved = 0;
        do {
          // Chunks of 4096 to 64095 bytes; one larger than size is cut down to it.
          const int64_t n = EchoRoundTrip(t.fd, size, 4096 + rng() % 60000);
          moved += n;
          if (n != static_cast<int64_t>(size)) break;
          if (longOne) std::this_thread::sleep_for(300ms);
        } while (longOne && std::chrono::steady_clock::now() < end);
        // Once for each direction, as traffic_used counts them.
        relayed += 2 * moved;
        ++tunnels;
        close(t.fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  Stop();
  EXPECT_EQ(failures.load(), 0);
  // More tunnels than clients proves that clients came back for another one.
  EXPECT_GT(tunnels.load(), kClients);
  int64_t used = 0;
  for (uint64_t id : ids) used += TrafficUsed(id);
  EXPECT_EQ(used, relayed.load());
  // Summed over all days, so a run across midnight UTC still adds up. Only the four test users
  // have relayed anything in this database.
  auto days = db_->QueryOne("SELECT SUM(bytes_up), SUM(bytes_down) FROM traffic_records");
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(days->Int(0) + days->Int(1), relayed.load());
  EXPECT_EQ(days->Int(0), days->Int(1)) << "an echo sends back what it got";
}

// Runs every test once per dialect; the lambda's text becomes the last part of the test's name,
// which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Both, Accounting, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& p) {
                           return p.param == db::Dialect::kSQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
