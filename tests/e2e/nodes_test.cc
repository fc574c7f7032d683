// The service as a whole process in front of real proxy nodes (microsocks,
// Dante, tinyproxy) with a real origin (HTTP and HTTPS) behind them, used by
// real clients: curl, Python's PySocks and proxychains4 wrapping curl. Every
// page that comes back names the Host the client asked for, so a tunnel to the
// wrong target, or one that was never asked for, cannot pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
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

struct NodeRow {
  std::string id;
  uint16_t port = 0;
  int64_t weight = 100;
};

// The service's upstream settings: the protocol and its account on the nodes.
struct Upstream {
  std::string protocol;
  std::string username;
  std::string password;
};

class RealNodes : public ::testing::Test {
 protected:
  // A fresh database with the user alice/wonder and `nodes` online, and the
  // service started on it.
  void StartService(const std::vector<NodeRow>& nodes, const Upstream& up, int64_t failPause = 30) {
    service_.reset();
    dir_ = std::make_unique<qvtest::TempDir>();
    std::filesystem::create_directories(dir_->path() / "configs");
    std::filesystem::create_directories(dir_->path() / "data");
    {
      auto d = db::Database::Open(db::Dialect::kSQLite, dir_->file("data/proxy.db"));
      ASSERT_TRUE(d.ok()) << d.error().text();
      ASSERT_TRUE(db::Migrate(**d).ok());
      auto hash = base::HashPassword("wonder", 4);
      ASSERT_TRUE(hash.ok());
      auto u = (*d)->Exec("INSERT INTO users (username, password_hash, status) VALUES (?, ?, ?)",
                          {std::string("alice"), *hash, std::string("active")});
      ASSERT_TRUE(u.ok()) << u.error().text();
      for (const NodeRow& n : nodes) {
        auto r = (*d)->Exec(
            "INSERT INTO nodes (node_id, name, host, port, weight, status) VALUES (?, ?, ?, ?, ?, ?)",
            {n.id, n.id, std::string("127.0.0.1"), static_cast<int64_t>(n.port), n.weight,
             std::string("online")});
        ASSERT_TRUE(r.ok()) << r.error().text();
      }
    }
    socks_ = qvtest::FreePort();
    int api = qvtest::FreePort();
    while (api == socks_) api = qvtest::FreePort();  // a port just freed may come back at once
    // No health pass runs during a test: the nodes stay as the test set them.
    std::string yaml =
        "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api) +
        "\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(socks_) +
        "\n    max_connections: 100\n    timeout: 10\n    upstream: " + up.protocol + "\n";
    if (!up.username.empty()) {
      yaml += "    upstream_username: " + up.username + "\n    upstream_password: \"" + up.password + "\"\n";
    }
    yaml += "scheduler:\n    health_check_interval: 3600\n    node_fail_limit: 3\n    node_fail_pause: " +
            std::to_string(failPause) + "\ndatabase:\n    type: sqlite\n    path: data/proxy.db\n";
    qvtest::WriteFile(dir_->file("configs/scheduler.yaml"), yaml);
    service_ = std::make_unique<Process>(QV_SCHEDULER_BIN, dir_->path().string());
    ASSERT_TRUE(service_->WaitForLog("SOCKS5 服务器启动")) << service_->Stderr();
  }

  // curl through the service: its output (errors included) and "rc=N".
  std::string Curl(const std::string& url, const std::string& extra = "") {
    std::string out;
    qvtest::Shell("curl -sS --max-time 20 --socks5-hostname alice:wonder@127.0.0.1:" +
                      std::to_string(socks_) + " " + extra + " '" + url + "' 2>&1; echo \"rc=$?\"",
                  &out);
    return out;
  }

  // A SOCKS5 client of its own: logs in as alice and asks for the domain name
  // `host` and `port`; the reply code, or -1 when the exchange broke off.
  int ReplyCode(const std::string& host, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(socks_));
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    std::string req = std::string("\x05\x01\x02\x01\x05", 5) + "alice" + "\x06" + "wonder";
    req += std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host;
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    std::string got;
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      while (got.size() < 14) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    if (got.size() < 14 || got.substr(0, 4) != std::string("\x05\x02\x01\x00", 4)) return -1;
    return static_cast<unsigned char>(got[5]);
  }

  std::vector<boost::json::object> Logs(const std::string& msg) const {
    std::vector<boost::json::object> out;
    for (auto& o : service_->Log()) {
      if (o.at("msg").as_string() == msg) out.push_back(o);
    }
    return out;
  }
  static std::string Str(const boost::json::object& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || !it->value().is_string() ? std::string("<none>")
                                                     : std::string(it->value().as_string());
  }
  // Log lines are written when a connection ends; wait until `n` have.
  bool WaitForEnds(size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (Logs("连接结束").size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<qvtest::TempDir> dir_;
  std::unique_ptr<Process> service_;
  int socks_ = 0;
};

// One node of each kind, two different targets through it over HTTP and two
// over HTTPS (a name the node resolves, and IPv4 and IPv6 literals).
TEST_F(RealNodes, EachKindOfNodeServesTwoTargetsOverHttpAndHttps) {
  qvtest::Origin web;
  qvtest::Origin tls(true);
  std::string why;
  const bool danteUsers = qvtest::DanteUsersSupported(&why);

  struct Kind {
    std::string name;
    std::function<std::shared_ptr<qvtest::LoopbackDaemon>(Upstream&)> start;
  };
  const std::vector<Kind> kinds = {
      {"microsocks",
       [](Upstream& up) {
         up = {"socks5", "", ""};
         return std::make_shared<qvtest::Microsocks>();
       }},
      {"microsocks with a user",
       [](Upstream& up) {
         up = {"socks5", "svc", "node pass"};
         return std::make_shared<qvtest::Microsocks>("svc", "node pass");
       }},
      {"dante",
       [](Upstream& up) {
         up = {"", "", ""};  // empty: socks5
         return std::make_shared<qvtest::Dante>();
       }},
      {"dante with a user",
       [&](Upstream& up) -> std::shared_ptr<qvtest::LoopbackDaemon> {
         if (!danteUsers) return nullptr;
         auto d = std::make_shared<qvtest::Dante>(true);
         up = {"socks5", d->username(), d->password()};
         return d;
       }},
      {"tinyproxy",
       [&](Upstream& up) {
         up = {"http", "", ""};
         return std::make_shared<qvtest::Tinyproxy>(std::vector<uint16_t>{web.port(), tls.port()});
       }},
      {"tinyproxy with a user",
       [&](Upstream& up) {
         up = {"http", "svc", "node-pass"};
         return std::make_shared<qvtest::Tinyproxy>(std::vector<uint16_t>{web.port(), tls.port()}, "svc",
                                                    "node-pass");
       }},
  };
  const std::string hp = std::to_string(web.port()), tp = std::to_string(tls.port());
  const std::string ca = "--cacert " + tls.certPath();
  struct Fetch {
    std::string url, host, path, extra;
    const qvtest::Origin* origin;
  };
  const std::vector<Fetch> fetches = {
      {"http://127.0.0.1:" + hp + "/one", "127.0.0.1:" + hp, "/one", "", &web},
      {"http://localhost:" + hp + "/two", "localhost:" + hp, "/two", "", &web},
      {"https://localhost:" + tp + "/three", "localhost:" + tp, "/three", ca, &tls},
      {"https://[::1]:" + tp + "/four", "[::1]:" + tp, "/four", ca, &tls},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Upstream up;
    auto node = k.start(up);
    if (!node) {
      std::cout << "[  SKIPPED ] " << k.name << ": " << why << "\n";
      continue;
    }
    StartService({{"n1", node->port()}}, up);
    for (const Fetch& f : fetches) {
      EXPECT_EQ(Curl(f.url, f.extra), f.origin->PageFor(f.host, f.path) + "rc=0\n") << f.url << "\n"
                                                                                    << node->Log();
    }
    ASSERT_TRUE(WaitForEnds(fetches.size()));
    EXPECT_TRUE(Logs("连接后端失败").empty()) << service_->Stderr();
    auto requests = Logs("连接请求");
    ASSERT_EQ(requests.size(), fetches.size());
    EXPECT_EQ(Str(requests[1], "target"), "localhost:" + hp) << "the name goes to the node unresolved";
  }
}

// A node that answers properly but cannot reach the target: the client gets
// the node's own code (curl and PySocks name it), and no other node is tried.
TEST_F(RealNodes, ANodesRefusalReachesTheClientAsItsCode) {
  qvtest::Origin web;
  const uint16_t closed = qvtest::FreeLoopbackPort();  // nothing listens there
  qvtest::Microsocks microsocks;
  qvtest::Microsocks spare;
  StartService({{"ms", microsocks.port(), 200}, {"spare", spare.port(), 100}}, {"socks5", "", ""});
  EXPECT_EQ(ReplyCode("127.0.0.1", closed), 0x05);
  const std::string out = Curl("http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_NE(out.find("rc=97"), std::string::npos) << out;
  EXPECT_NE(out.find("Can't complete SOCKS5 connection to 127.0.0.1. (5)"), std::string::npos) << out;
  std::string py;
  qvtest::Shell(
      "/usr/bin/python3 -c 'import socks\ns = socks.socksocket()\n"
      "s.set_proxy(socks.SOCKS5, \"127.0.0.1\", " +
          std::to_string(socks_) +
          ", True, \"alice\", \"wonder\")\n"
          "try:\n    s.connect((\"127.0.0.1\", " +
          std::to_string(closed) + "))\nexcept Exception as e:\n    print(e)\n' 2>&1",
      &py);
  EXPECT_NE(py.find("0x05: Connection refused"), std::string::npos) << py;
  auto refused = Logs("节点拒绝连接目标");
  ASSERT_EQ(refused.size(), 3u) << service_->Stderr();
  for (const auto& r : refused) EXPECT_EQ(Str(r, "node_id"), "ms");
  EXPECT_TRUE(Logs("连接后端失败").empty()) << "a refusal is no failure: nothing else was tried";

  // tinyproxy: a port it may not reach, a closed one, and the wrong account.
  qvtest::Tinyproxy tiny({web.port(), closed}, "svc", "right");
  StartService({{"tiny", tiny.port()}}, {"http", "svc", "right"});
  EXPECT_EQ(ReplyCode("127.0.0.1", closed), 0x05) << "500 Unable to connect";
  EXPECT_EQ(ReplyCode("127.0.0.1", static_cast<uint16_t>(web.port() + 1)), 0x05)
      << "403 for a port not allowed";
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(web.port()) + "/ok"),
            web.PageFor("127.0.0.1:" + std::to_string(web.port()), "/ok") + "rc=0\n");
  StartService({{"tiny", tiny.port()}}, {"http", "svc", "wrong"});
  EXPECT_EQ(ReplyCode("127.0.0.1", web.port()), 0x02) << "407: this service's account is refused";

  // Dante says the same in its own way.
  qvtest::Dante dante;
  StartService({{"dante", dante.port()}}, {"socks5", "", ""});
  EXPECT_EQ(ReplyCode("127.0.0.1", closed), 0x05) << dante.Log();
}

// A dead node with the highest weight among live ones costs no request: each
// client fails over, and after node_fail_limit failures the dead node is left
// out until its pause is over. When a live node dies too, the last one serves.
TEST_F(RealNodes, DeadNodesAmongLiveOnesCostNoRequest) {
  qvtest::Origin web;
  const uint16_t dead = qvtest::FreeLoopbackPort();
  qvtest::Microsocks first, second;
  StartService({{"dead", dead, 300}, {"first", first.port(), 200}, {"second", second.port(), 100}},
               {"socks5", "", ""}, 2);
  const std::string hp = std::to_string(web.port());
  auto fetch = [&](int i) {
    const std::string path = "/r" + std::to_string(i);
    return Curl("http://127.0.0.1:" + hp + path) == web.PageFor("127.0.0.1:" + hp, path) + "rc=0\n";
  };
  auto deadFailures = [&] {
    size_t n = 0;
    for (const auto& f : Logs("连接后端失败")) n += Str(f, "node_id") == "dead";
    return n;
  };
  int served = 0;
  for (int i = 0; i < 5; ++i) served += fetch(i);
  EXPECT_EQ(served, 5);
  EXPECT_EQ(deadFailures(), 3u) << "tried three times, then paused";
  ASSERT_TRUE(WaitForEnds(5));
  for (const auto& r : Logs("释放后端节点")) EXPECT_EQ(r.at("port").as_int64(), first.port());
  auto failure = Logs("连接后端失败").at(0);
  EXPECT_EQ(Str(failure, "backend"), "127.0.0.1:" + std::to_string(dead));
  EXPECT_NE(Str(failure, "error").find("connection refused"), std::string::npos) << Str(failure, "error");

  std::this_thread::sleep_for(2200ms);  // the pause is over: tried once, paused again
  first.Stop();
  served = 0;
  for (int i = 5; i < 10; ++i) served += fetch(i);
  EXPECT_EQ(served, 5) << service_->Stderr();
  EXPECT_EQ(deadFailures(), 4u);
  ASSERT_TRUE(WaitForEnds(10));
  auto released = Logs("释放后端节点");
  EXPECT_EQ(released.back().at("port").as_int64(), second.port());
}

// PySocks and proxychains4 (wrapping curl) as clients, each through a real node.
TEST_F(RealNodes, PySocksAndProxychainsThroughARealNode) {
  qvtest::Origin web;
  qvtest::Microsocks microsocks("svc", "pw");
  StartService({{"ms", microsocks.port()}}, {"socks5", "svc", "pw"});
  const std::string hp = std::to_string(web.port());

  // PySocks with the name resolved by the node (rdns) and with an address.
  const std::string script = dir_->file("client.py");
  qvtest::WriteFile(
      script,
      "import socks, sys\n"
      "s = socks.socksocket()\n"
      "s.set_proxy(socks.SOCKS5, '127.0.0.1', int(sys.argv[1]), True, 'alice', 'wonder')\n"
      "s.settimeout(20)\n"
      "s.connect((sys.argv[2], int(sys.argv[3])))\n"
      "s.sendall(b'GET /pysocks HTTP/1.0\\r\\nHost: ' + sys.argv[4].encode() + b'\\r\\n\\r\\n')\n"
      "data = b''\n"
      "while True:\n"
      "    chunk = s.recv(65536)\n"
      "    if not chunk:\n"
      "        break\n"
      "    data += chunk\n"
      "sys.stdout.write(data.split(b'\\r\\n\\r\\n', 1)[1].decode())\n");
  for (const std::string target : {"localhost", "127.0.0.1"}) {
    std::string out;
    EXPECT_EQ(qvtest::Shell("/usr/bin/python3 " + script + " " + std::to_string(socks_) + " " + target + " " +
                                hp + " py.test 2>&1",
                            &out),
              0)
        << out;
    EXPECT_EQ(out, web.PageFor("py.test", "/pysocks")) << target;
  }

  const std::string conf = dir_->file("proxychains.conf");
  qvtest::WriteFile(conf,
                    "strict_chain\nproxy_dns\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                    "[ProxyList]\nsocks5 127.0.0.1 " +
                        std::to_string(socks_) + " alice wonder\n");
  std::string out;
  EXPECT_EQ(qvtest::Shell("proxychains4 -q -f " + conf + " curl -sS --max-time 20 http://127.0.0.1:" + hp +
                              "/chained 2>&1",
                          &out),
            0)
      << out;
  EXPECT_EQ(out, web.PageFor("127.0.0.1:" + hp, "/chained"));

  ASSERT_TRUE(WaitForEnds(3));
  auto requests = Logs("连接请求");
  ASSERT_EQ(requests.size(), 3u) << "every client went through the service";
  EXPECT_EQ(Str(requests[0], "target"), "localhost:" + hp);
  EXPECT_EQ(Str(requests[2], "target"), "127.0.0.1:" + hp);
  EXPECT_EQ(Str(requests[2], "username"), "alice");
}

// A protocol the front does not know ends the start with a fatal line naming it.
TEST_F(RealNodes, UnknownUpstreamProtocolIsFatal) {
  dir_ = std::make_unique<qvtest::TempDir>();
  std::filesystem::create_directories(dir_->path() / "configs");
  std::filesystem::create_directories(dir_->path() / "data");
  for (const std::string bad : {"socks4", "https"}) {
    qvtest::WriteFile(dir_->file("configs/scheduler.yaml"),
                      "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " +
                          std::to_string(qvtest::FreePort()) + "\nsocks5:\n    host: 127.0.0.1\n    port: " +
                          std::to_string(qvtest::FreePort()) + "\n    upstream: " + bad +
                          "\n    upstream_password: hush-hush\n"
                          "database:\n    type: sqlite\n    path: data/proxy.db\n");
    Process p(QV_SCHEDULER_BIN, dir_->path().string());
    EXPECT_EQ(p.Wait(), 1);
    auto log = p.Log();
    ASSERT_FALSE(log.empty()) << p.Stderr();
    EXPECT_EQ(log.back().at("level").as_string(), "fatal");
    EXPECT_EQ(log.back().at("msg").as_string(), "上游协议配置无效");
    EXPECT_NE(Str(log.back(), "error").find("\"" + bad + "\""), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("hush-hush"), std::string::npos) << "the password is never logged";
    EXPECT_EQ(p.Stdout().find("hush-hush"), std::string::npos);
  }
}

}  // namespace
