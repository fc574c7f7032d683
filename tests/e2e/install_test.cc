// Install mode as a whole process: the front-end files, the install endpoints,
// the installation itself, and the restart into normal operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/bcrypt.h"
#include "config/config.h"
#include "db/db.h"
#include "db/schema.h"
#include "nodes.h"
#include "process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvtest::HttpRequest;
using qvtest::Process;

// Runs the service binary in a temporary directory in install mode and judges it from outside: by
// HTTP replies, files on disk, JSON log lines and the database it leaves. A test lays down its
// files, calls Start, sends requests, and calls Stop before it reads the log or opens the
// database. Directory and port outlive a process, so a test can start several in turn over the
// same data. The last test goes on to start the service from the configuration that the
// installation wrote and fetches a page through its SOCKS5 port.
constexpr const char* kIndex = "<!doctype html><title>front</title>";

class InstallMode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "configs");
    port_ = qvtest::FreePort();
    NotInstalled();
  }
  // A configuration that starts install mode (again, after an installation marked it installed).
  void NotInstalled() {
    // A successful installation rewrites this file with installed true and port 8080. Without
    // writing it anew, the next process would start in normal operation, and not on port_.
    qvtest::WriteFile(dir_.file("configs/scheduler.yaml"),
                      "install:\n    installed: false\nserver:\n    host: 127.0.0.1\n    port: " +
                          std::to_string(port_) + "\n");
  }
  // A small front end, plus a file outside web/dist and a link to it from inside, to check that
  // replies stay within the directory.
  void WebDist() {
    fs::create_directories(dir_.path() / "web/dist/assets/sub");
    qvtest::WriteFile(dir_.file("web/dist/index.html"), kIndex);
    qvtest::WriteFile(dir_.file("web/dist/assets/app.js"), "console.log('0123456789');");
    qvtest::WriteFile(dir_.file("web/dist/assets/style.css"), "body{}");
    // The length is given because the data begins with a zero byte; read as a C string it would be
    // empty.
    qvtest::WriteFile(dir_.file("web/dist/favicon.ico"), std::string("\0\0\1\0", 4));
    qvtest::WriteFile(dir_.file("secret.txt"), "top secret");
    fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "web/dist/assets/link.txt");
  }
  // The log line alone does not show that the port answers, so Start then polls, with status 0
  // taken as no reply. The 200 tries with 10 ms pauses give it about two seconds; after that the
  // test goes on regardless.
  void Start() {
    proc_ = std::make_unique<Process>(QV_SCHEDULER_BIN, dir_.path().string());
    ASSERT_TRUE(proc_->WaitForLog("安装模式启动")) << proc_->Stderr();
    for (int i = 0; i < 200 && HttpRequest(port_, "GET", "/api/v1/install/status").status == 0; ++i)
      usleep(10000);
  }
  // Ends the process and waits for it, so that its log is complete and its database no longer in
  // use when a test looks at them. proc_ stays set, and Log can still be called.
  void Stop() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
  }
  qvtest::HttpReply Install(const std::string& body) {
    return HttpRequest(port_, "POST", "/api/v1/install", body);
  }
  bool Exists(const std::string& rel) { return fs::exists(dir_.path() / rel); }

  // Members are destroyed in reverse order: the process goes before the directory it runs in.
  qvtest::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

bool HasHeader(const qvtest::HttpReply& r, const std::string& line) {
  return r.headers.find(line) != std::string::npos;
}

TEST_F(InstallMode, FrontEndFiles) {
  WebDist();
  Start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
    const char* header;
  } cases[] = {
      {"GET", "/", 200, kIndex, "Content-Type: text/html; charset=utf-8"},
      {"GET", "/users/list", 200, kIndex, nullptr},
      {"GET", "/api/v1/users", 200, kIndex, nullptr},
      {"GET", "/api/v1/install", 200, kIndex, nullptr},
      {"POST", "/somewhere/else", 200, kIndex, nullptr},
      {"GET", "/assets/app.js", 200, "console.log('0123456789');", "javascript"},
      {"GET", "/assets/style.css", 200, "body{}", "Content-Type: text/css"},
      {"GET", "/assets/missing.js", 200, kIndex, nullptr},
      {"GET", "/assets/sub", 404, nullptr, nullptr},
      {"GET", "/assets/sub/", 404, nullptr, nullptr},
      {"GET", "/assets/link.txt", 200, kIndex, nullptr},
      {"GET", "/assets/%2e%2e/%2e%2e/secret.txt", 400, "invalid URL path", nullptr},
      {"GET", "/a/../b", 400, "invalid URL path", nullptr},
      {"GET", "/index.html", 301, nullptr, "Location: ./"},
      {"GET", "/favicon.ico", 200, nullptr, "Content-Type: image/"},
      {"GET", "/api/v1/install/status", 200, R"({"installed":false})", "application/json; charset=utf-8"},
      {"GET", "/api/v1/install/check", 200, R"({"installed":false})", nullptr},
      {"GET", "/api/v1/install/check/", 301, nullptr, "Location: /api/v1/install/check"},
  };
  // What the table pins down: a path that names no file gets the index page with 200, for POST too
  // and even below /api/v1; a directory gets 404; a .. segment, plain or percent-encoded, gets
  // 400; and a link that leads out of web/dist counts as missing, so it gets the index page and
  // not its target.
  for (const auto& c : cases) {
    auto r = HttpRequest(port_, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << "\n" << r.headers;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (c.header) {
      EXPECT_TRUE(HasHeader(r, c.header)) << c.path << "\n" << r.headers;
    }
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << c.path;
  }

  // Both ends of a range count: 0-6 is the seven bytes of console, out of the 26 in app.js.
  auto range = HttpRequest(port_, "GET", "/assets/app.js", "", {"Range: bytes=0-6"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");
  EXPECT_TRUE(HasHeader(range, "Content-Range: bytes 0-6/26")) << range.headers;
  auto multi = HttpRequest(port_, "GET", "/assets/app.js", "", {"Range: bytes=0-1,4-5"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(HasHeader(multi, "multipart/byteranges")) << multi.headers;
  // The range starts at 500, past the 26 bytes, so nothing can be sent; an asterisk stands in
  // place of the range and the size is still told.
  auto bad = HttpRequest(port_, "GET", "/assets/app.js", "", {"Range: bytes=500-600"});
  EXPECT_EQ(bad.status, 416);
  EXPECT_TRUE(HasHeader(bad, "Content-Range: bytes */26")) << bad.headers;

  auto first = HttpRequest(port_, "GET", "/assets/app.js");
  auto lm = first.headers.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << first.headers;
  // 15 is the length of the searched text, Last-Modified with its colon and space; the date runs
  // from there to the end of the line. Sent back unchanged, it says the file is not newer, hence
  // 304 without a body.
  const std::string date = first.headers.substr(lm + 15, first.headers.find("\r\n", lm) - lm - 15);
  auto cached = HttpRequest(port_, "GET", "/assets/app.js", "", {"If-Modified-Since: " + date});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  auto head = HttpRequest(port_, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(HasHeader(head, "Content-Length: " + std::to_string(std::string(kIndex).size())))
      << head.headers;
  Stop();
  auto msgs = proc_->Log();
  EXPECT_EQ(msgs.back().at("msg").as_string(), "安装模式关闭");
}

TEST_F(InstallMode, WithoutFrontEnd) {
  Start();
  auto r = HttpRequest(port_, "GET", "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(HttpRequest(port_, "GET", "/anything").status, 404);
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/v1/install/check").body, R"({"installed":false})");
  Stop();
}

TEST_F(InstallMode, RefusedRequestsCreateNothing) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "EOF"},
      {R"({"db_type":"sqlite","admin_user":"root"})", 400,
       "Key: 'InstallRequest.AdminPass' Error:Field validation for 'AdminPass' failed on the 'required' tag"},
      {R"({})", 400,
       "Key: 'InstallRequest.DbType' Error:Field validation for 'DbType' failed on the 'required' tag\n"
       "Key: 'InstallRequest.AdminUser' Error:Field validation for 'AdminUser' failed on the 'required' tag\n"
       "Key: 'InstallRequest.AdminPass' Error:Field validation for 'AdminPass' failed on the 'required' tag"},
      {R"({"db_type":"SQLite","admin_user":"root","admin_pass":"pw"})", 400,
       "数据库类型只能是 sqlite 或 postgres"},
      {R"({"db_type":"sqlite3","admin_user":"root","admin_pass":"pw"})", 400,
       "数据库类型只能是 sqlite 或 postgres"},
      {R"({"db_type":"postgres","admin_user":"root","admin_pass":"pw","pg_host":"h"})", 400,
       "PostgreSQL 配置不完整"},
  };
  // The six bodies go to one process. They show that all three missing fields of an empty object
  // are reported, one on each line, that db_type is matched exactly (SQLite and sqlite3 fail), and
  // that postgres needs pg_database besides pg_host.
  for (const auto& c : cases) {
    auto r = Install(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("error").as_string(), c.error) << c.body;
  }
  EXPECT_FALSE(Exists("data"));
  // With host and database given, the request gets past the completeness check and is refused at a
  // later step, after the data directory is made but before a database file is.
  auto pg = Install(
      R"({"db_type":"postgres","admin_user":"root","admin_pass":"pw","pg_host":"h","pg_database":"d"})");
  EXPECT_EQ(pg.status, 400);
  EXPECT_EQ(pg.body, R"({"error":"PostgreSQL 支持需要额外配置，请使用 SQLite"})");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data")) << "the directory step runs before the refusal";
  EXPECT_FALSE(Exists("data/proxy.db"));
  Stop();
}

// Four processes run in turn over one directory. Three installations succeed, each into its own
// database file: x/y/z.db, bare.db and data/proxy.db; the last attempt fails because its user
// exists.
TEST_F(InstallMode, PathsPasswordsAndRepeats) {
  constexpr std::string_view kInstalled = R"({"error":"系统已安装"})";
  std::vector<boost::json::object> log;
  // Stops the process, keeps its log, and starts install mode anew.
  const auto restart = [&] {
    // The order matters: Stop completes the log, the log is taken before Start replaces proc_, and
    // the configuration is reset before the new process reads it.
    Stop();
    for (auto& o : proc_->Log()) log.push_back(std::move(o));
    NotInstalled();
    Start();
  };
  Start();
  // A failed installation leaves the endpoint open.
  const std::string longPass(73, 'p');
  // bcrypt takes at most 72 bytes, so 73 make the hashing fail.
  auto tooLong = Install(R"({"db_type":"sqlite","admin_user":"a","admin_pass":")" + longPass + R"("})");
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(tooLong.body, R"({"error":"密码加密失败"})");
  EXPECT_TRUE(Exists("data/proxy.db")) << "the tables exist before the password is hashed";

  // Same process as the failed attempt, so success shows it was not marked installed. Neither x
  // nor x/y exists yet; the installation creates both.
  auto deep = Install(R"({"db_type":"sqlite","admin_user":"a","admin_pass":"pw","sqlite_path":"x/y/z.db"})");
  EXPECT_EQ(deep.status, 200) << deep.body;
  EXPECT_TRUE(Exists("x/y/z.db"));
  // Every directory the installation creates is its owner's only.
  const auto mode = [&](const char* rel) {
    struct stat st {};
    EXPECT_EQ(stat(dir_.file(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("x"), 0700u);
  EXPECT_EQ(mode("x/y"), 0700u);
  EXPECT_EQ(mode("data"), 0700u);
  EXPECT_EQ(mode("data/proxy.db"), 0600u);
  // One success closes the endpoint of this process, whatever a later body says.
  for (const char* body :
       {R"({"db_type":"sqlite","admin_user":"b","admin_pass":"pw","sqlite_path":"bare.db"})",
        R"({"db_type":"sqlite","admin_user":"a","admin_pass":"pw","sqlite_path":"x/y/z.db"})", "", "{bad"}) {
    // The empty and the broken body get 409 as well, where a process not yet installed answers an
    // empty one with 400: the installed state is checked before the body is parsed.
    auto r = Install(body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, kInstalled) << body;
  }
  EXPECT_FALSE(Exists("bare.db")) << "a refused installation creates nothing";

  restart();
  auto bare = Install(R"({"db_type":"sqlite","admin_user":"a","admin_pass":"pw","sqlite_path":"bare.db"})");
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(Exists("bare.db"));

  restart();
  // No sqlite_path, so data/proxy.db is used, whose tables the attempt with the long password left
  // behind. The empty platform_name gives way to the default name checked below.
  const std::string good =
      R"({"db_type":"sqlite","admin_user":"admin","admin_pass":"s3cret","platform_name":""})";
  // Opened up on purpose: the 0600 below then shows that saving tightens an existing file.
  ASSERT_EQ(chmod(dir_.file("configs/scheduler.yaml").c_str(), 0644), 0);
  auto ok = Install(good);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(mode("configs/scheduler.yaml"), 0600u) << "the file now holds passwords";
  EXPECT_EQ(ok.body,
            R"({"admin_user":"admin","db_type":"sqlite","message":"安装成功","redis_enabled":false})");
  EXPECT_EQ(Install(good).body, kInstalled);
  // The two endpoints part ways after a success: check reports it at once, while status keeps
  // answering false in the same process.
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/v1/install/check").body, R"({"installed":true})");
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/v1/install/status").body, R"({"installed":false})");

  // A new process takes the request again; the name is then taken in the database.
  restart();
  // The reset configuration lets the request through, but data/proxy.db still holds admin from the
  // run before. Just the start of the message is compared; the rest is left open.
  auto again = Install(good);
  EXPECT_EQ(again.status, 500);
  EXPECT_TRUE(again.body.starts_with(R"({"error":"创建管理员失败: )")) << again.body;
  Stop();
  for (auto& o : proc_->Log()) log.push_back(std::move(o));
  for (const auto& o : log) {
    std::string line = boost::json::serialize(o);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << "no password in the log";
  }
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& o) { return o.at("msg") == "安装完成"; }),
            3);

  auto d = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
  ASSERT_TRUE(d.ok());
  auto admin =
      (*d)->QueryOne("SELECT password_hash, status FROM users WHERE username = ?", {std::string("admin")});
  ASSERT_TRUE(admin.ok());
  EXPECT_TRUE(base::VerifyPassword(admin->Text(0), "s3cret"));
  EXPECT_EQ(admin->Text(1), "active");
  auto status = (*d)->QueryOne("SELECT platform_name, installed FROM install_status ORDER BY id LIMIT 1");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Text(0), "Quorvel");
  EXPECT_TRUE(status->Bool(1));
  // sqlite_sequence is a table SQLite makes itself for AUTOINCREMENT columns, so it is left out of
  // the count.
  auto tables =
      (*d)->QueryOne("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'");
  EXPECT_EQ(tables->Int(0), static_cast<int64_t>(db::Schema().size())) << "every table of the schema";
}

TEST_F(InstallMode, ConcurrentInstallationsMakeOneAdministrator) {
  Start();
  // Installations run one at a time, so whichever takes the turn first installs
  // and every other request finds the process installed: the outcome does not
  // depend on the order of arrival.
  constexpr int kClients = 6;
  // Sized before the threads start: each writes its own element and the vector does not grow, so
  // no lock is needed.
  std::vector<qvtest::HttpReply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest by
    // reference, which holds until the joins below.
    clients.emplace_back([&, i] {
      replies[i] = Install(R"({"db_type":"sqlite","admin_pass":"pw","admin_user":"admin)" +
                           std::to_string(i) + R"("})");
    });
  }
  for (auto& t : clients) t.join();
  std::string winner;
  int refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      EXPECT_TRUE(winner.empty()) << "a second success: " << r.body;
      winner = boost::json::parse(r.body).at("admin_user").as_string().c_str();
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.body, R"({"error":"系统已安装"})");
      ++refused;
    }
  }
  ASSERT_FALSE(winner.empty());
  EXPECT_EQ(refused, kClients - 1);
  Stop();

  auto d = db::Database::Open(db::Dialect::kSQLite, dir_.file("data/proxy.db"));
  ASSERT_TRUE(d.ok());
  auto users = (*d)->Query("SELECT username FROM users");
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->rows.size(), 1u);
  EXPECT_EQ(users->rows[0].Text(0), winner);
  auto installs = (*d)->Query("SELECT admin_user FROM install_status");
  ASSERT_TRUE(installs.ok());
  ASSERT_EQ(installs->rows.size(), 1u);
  EXPECT_EQ(installs->rows[0].Text(0), winner);
}

TEST_F(InstallMode, UnwritableConfigurationStillAnswersSuccess) {
  Start();
  // Writes to /dev/full fail: the file cannot be saved.
  fs::remove(dir_.path() / "configs/scheduler.yaml");
  // The name must be free before the link can be made. The service has read its configuration by
  // now, so only the save meets the device, which can be opened but fails each write.
  fs::create_symlink("/dev/full", dir_.path() / "configs/scheduler.yaml");
  auto r = Install(R"({"db_type":"sqlite","admin_user":"admin","admin_pass":"pw"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("安装成功"), std::string::npos);
  Stop();
  bool logged = false;
  for (const auto& o : proc_->Log()) {
    if (o.at("msg").as_string() == "保存配置文件失败") {
      logged = true;
      EXPECT_EQ(o.at("level").as_string(), "error");
      EXPECT_TRUE(std::string(o.at("error").as_string()).starts_with("写入配置文件失败: "));
    }
  }
  EXPECT_TRUE(logged) << proc_->Stderr();
}

TEST_F(InstallMode, FirstRunToNormalOperation) {
  Start();
  auto r = Install(
      R"({"db_type":"sqlite","admin_user":"admin","admin_pass":"pw","redis_enabled":true,"redis_port":6379})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("redis_enabled":true)"), std::string::npos);
  Stop();

  // Every value the installation wrote reads back.
  auto cfg = config::Load(dir_.file("configs/scheduler.yaml"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_TRUE(cfg->Install.Installed);
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Server.Mode, "release");
  EXPECT_EQ(cfg->SOCKS5.Host, "0.0.0.0");
  EXPECT_EQ(cfg->SOCKS5.Port, 1080);
  EXPECT_EQ(cfg->SOCKS5.MaxConnections, 10000);
  EXPECT_EQ(cfg->SOCKS5.Timeout, 30);
  EXPECT_EQ(cfg->Database.Type, "sqlite");
  EXPECT_EQ(cfg->Database.Path, "data/proxy.db");
  EXPECT_TRUE(cfg->Redis.Enabled);
  EXPECT_EQ(cfg->Redis.Port, 6379);
  EXPECT_EQ(cfg->Scheduler.Strategy, "least_latency");
  EXPECT_EQ(cfg->Scheduler.HealthCheckInterval, 60);
  EXPECT_EQ(cfg->Scheduler.UnlockCheckInterval, 300);
  EXPECT_EQ(cfg->Scheduler.NodeTimeout, 120);
  EXPECT_EQ(cfg->Logging.Level, "info");
  EXPECT_EQ(cfg->Logging.Output, "stdout");

  // The fixed ports of the written file may be taken on a test machine: move them.
  std::string text = qvtest::ReadFile(dir_.file("configs/scheduler.yaml"));
  // Written out, not just the default of an absent key: nodes are SOCKS5 proxies.
  EXPECT_NE(text.find("\n    upstream: socks5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    node_fail_limit: 3\n    node_fail_pause: 30\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    drain_timeout: 30\n"), std::string::npos) << text;
  const int api = qvtest::FreePort(), socks = qvtest::FreePort();
  // 10 is the length of the text replaced, as in port: 8080. Should that text be absent, find
  // gives npos and replace throws, which fails the test.
  text.replace(text.find("port: 8080"), 10, "port: " + std::to_string(api));
  text.replace(text.find("port: 1080"), 10, "port: " + std::to_string(socks));
  qvtest::WriteFile(dir_.file("configs/scheduler.yaml"), text);

  Process normal(QV_SCHEDULER_BIN, dir_.path().string());
  ASSERT_TRUE(normal.WaitForLog("SOCKS5 服务器启动")) << normal.Stderr();
  const std::string auth = "Authorization: Basic YWRtaW46cHc=";  // admin:pw
  for (int i = 0; i < 200 && HttpRequest(api, "GET", "/health").status == 0; ++i) usleep(10000);
  auto user =
      HttpRequest(api, "POST", "/api/v1/users", R"({"username":"alice","password":"wonder"})", {auth});
  ASSERT_EQ(user.status, 201) << user.body;
  // The node is a real SOCKS5 proxy on loopback, as the installation expects
  // (upstream: socks5); the target an origin behind it.
  qvtest::Microsocks microsocks;
  qvtest::Origin origin;
  auto node = HttpRequest(api, "POST", "/api/v1/nodes",
                          R"({"node_id":"n1","name":"local","host":"127.0.0.1","port":)" +
                              std::to_string(microsocks.port()) + "}",
                          {auth});
  ASSERT_EQ(node.status, 201) << node.body;
  auto beat = HttpRequest(api, "POST", "/api/v1/agent/heartbeat", R"({"node_id":"n1","online":true})");
  ASSERT_EQ(beat.status, 200);
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  const std::string page = origin.PageFor(target, "/page.txt");
  // Fetches the page through the service's SOCKS5 port with these credentials. The exit code is
  // appended after the page, so one string shows both: for a success, the page followed by rc=0.
  auto curlAs = [&](const std::string& creds) {
    std::string o;
    qvtest::Shell("curl -s --max-time 20 --socks5-hostname " + creds + "@127.0.0.1:" + std::to_string(socks) +
                      " http://" + target + "/page.txt; echo \"rc=$?\"",
                  &o);
    return o;
  };
  EXPECT_EQ(curlAs("alice:wonder"), page + "rc=0\n");

  // The login follows the user's record: a disabled user and an old password are refused.
  const std::string id = std::to_string(boost::json::parse(user.body).at("id").as_int64());
  ASSERT_EQ(HttpRequest(api, "PUT", "/api/v1/users/" + id, R"({"status":"disabled"})", {auth}).status, 200);
  EXPECT_EQ(curlAs("alice:wonder").find("origin"), std::string::npos) << "a disabled user is refused";
  // Status and password change in one request. The user is active again, so the refusal that
  // follows is due to the old password and not to the status.
  ASSERT_EQ(
      HttpRequest(api, "PUT", "/api/v1/users/" + id, R"({"status":"active","password":"new-one"})", {auth})
          .status,
      200);
  EXPECT_EQ(curlAs("alice:wonder").find("origin"), std::string::npos) << "the old password is refused";
  EXPECT_EQ(curlAs("alice:new-one"), page + "rc=0\n");
  normal.Signal(SIGTERM);
  EXPECT_EQ(normal.Wait(), 0);
  // The process has ended, so there is nothing to wait for: the line must be there already.
  EXPECT_TRUE(normal.WaitForLog("连接结束", std::chrono::milliseconds(0)));
}

}  // namespace
