// scheduler-admin as a whole program: run in a temporary working directory
// with its configuration there, passwords on standard input or typed at a
// pseudo-terminal, on SQLite and on the test PostgreSQL server; what it
// stores is used by the real service binary over HTTP.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bcrypt.h"
#include "config/config.h"
#include "db/db.h"
#include "process.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool in `dir` with `input` as its standard input (a file, so the
// tool sees no terminal).
ToolRun Admin(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "") {
  const std::string in = (dir / ".stdin").string(), out = (dir / ".stdout").string(),
                    err = (dir / ".stderr").string();
  qvtest::WriteFile(in, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{QV_ADMIN_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ToolRun r;
  if (posix_spawn(&pid, QV_ADMIN_BIN, &fa, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "spawn failed";
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = qvtest::ReadFile(out);
  r.err = qvtest::ReadFile(err);
  return r;
}

std::string Show(const ToolRun& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// The keyword/value pairs of a libpq connection string (a later keyword wins).
std::map<std::string, std::string> DsnPairs(const std::string& dsn) {
  std::map<std::string, std::string> out;
  std::istringstream in(dsn);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

class AdminTool : public ::testing::TestWithParam<db::Dialect> {
 protected:
  bool pg() const { return GetParam() == db::Dialect::kPostgres; }

  void SetUp() override {
    fs::create_directories(dir_.path() / "configs");
    if (pg()) {
      QV_REQUIRE_PG();
      dsn_ = qvtest::FreshPgDatabase();
      auto kv = DsnPairs(dsn_);
      dbLines_ = "    type: postgres\n    host: " + kv["host"] + "\n    port: " + kv["port"] +
                 "\n    user: " + kv["user"] + "\n    password: \"" + kv["password"] +
                 "\"\n    database: " + kv["dbname"] + "\n    sslmode: disable\n";
    } else {
      dsn_ = dir_.file("data/proxy.db");
      dbLines_ = "    type: sqlite\n    path: data/proxy.db\n";
    }
    api_ = qvtest::FreePort();
    WriteConfig(false);
  }

  void WriteConfig(bool installed) {
    qvtest::WriteFile(dir_.file("configs/scheduler.yaml"),
                      std::string("install:\n    installed: ") + (installed ? "true" : "false") +
                          "\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api_) +
                          "\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(qvtest::FreePort()) +
                          "\n    max_connections: 10\n    timeout: 10\ndatabase:\n" + dbLines_);
  }

  ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
    return Admin(dir_.path(), args, input);
  }

  std::shared_ptr<db::Database> Db() {
    auto d = db::Database::Open(GetParam(), dsn_);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.ok() ? *d : nullptr;
  }

  int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    auto r = Db()->QueryOne(sql, args);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? r->Int(0) : -1;
  }

  // The management API of the real service, asked as `user`.
  // The tool is another process on the database: the service's management
  // guard sees its changes within a second.
  static void SeenByTheService() { std::this_thread::sleep_for(std::chrono::milliseconds(1050)); }

  int Users(const std::string& user, const std::string& pass) {
    return qvtest::HttpRequest(api_, "GET", "/api/v1/users", "",
                               {"Authorization: Basic " + Base64(user + ":" + pass)})
        .status;
  }

  std::unique_ptr<qvtest::Process> StartService() {
    auto p = std::make_unique<qvtest::Process>(QV_SCHEDULER_BIN, dir_.path().string());
    EXPECT_TRUE(p->WaitForLog("调度中心启动完成")) << p->Stderr();
    // The start line comes before the API listens: wait for it.
    for (int i = 0; i < 200 && qvtest::HttpRequest(api_, "GET", "/health").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

  qvtest::TempDir dir_;
  std::string dsn_, dbLines_;
  int api_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Both, AdminTool, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& p) {
                           return p.param == db::Dialect::kPostgres ? "Postgres" : "SQLite";
                         });

// init installs the database the configuration names, PostgreSQL included,
// and the service then runs on it with that administrator; administrators
// added, removed and given new passwords by the tool are what the service's
// authentication sees.
TEST_P(AdminTool, InitAndAdministratorsAsTheServiceSeesThem) {
  auto init = Tool({"init", "--platform-name", "Ops Test", "root"}, "root-pass\n");
  ASSERT_EQ(init.status, 0) << Show(init);
  auto cfg = config::Load(dir_.file("configs/scheduler.yaml"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Install.Installed) << "init sets install.installed";
  EXPECT_EQ(cfg->Server.Port, api_) << "the rest of the file is kept";

  auto db = Db();
  auto rec = db->QueryOne("SELECT admin_user, db_type, platform_name, installed FROM install_status");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Text(0), "root");
  EXPECT_EQ(rec->Text(1), pg() ? "postgres" : "sqlite");
  EXPECT_EQ(rec->Text(2), "Ops Test");
  EXPECT_TRUE(rec->Bool(3));
  auto hash = db->QueryOne("SELECT password_hash, status FROM users WHERE username = 'root'");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(base::VerifyPassword(hash->Text(0), "root-pass")) << "the line end is not part of the password";
  EXPECT_EQ(hash->Text(1), "active");

  // A second init changes nothing.
  auto again = Tool({"init", "other"}, "x\n");
  EXPECT_EQ(again.status, 1) << Show(again);
  EXPECT_TRUE(Has(again.err, "already installed")) << again.err;
  EXPECT_EQ(Count("SELECT count(*) FROM install_status"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);

  // bob is new: created with the password from standard input and listed.
  auto add = Tool({"admin", "add", "bob"}, "bob-pass\n");
  ASSERT_EQ(add.status, 0) << Show(add);
  EXPECT_EQ(Count("SELECT count(*) FROM administrators"), 1);
  // carol exists already (a proxy user): listed, her password untouched, no password read.
  auto carolHash = base::HashPassword("carol-pass");
  ASSERT_TRUE(carolHash.ok());
  ASSERT_TRUE(db->Exec("INSERT INTO users (username, password_hash, status) VALUES ('carol', ?, 'active')",
                       {*carolHash})
                  .ok());
  auto carol = Tool({"admin", "add", "carol"}, "not-her-password\n");
  ASSERT_EQ(carol.status, 0) << Show(carol);
  auto addAgain = Tool({"admin", "add", "bob"});
  EXPECT_EQ(addAgain.status, 0) << Show(addAgain);
  EXPECT_TRUE(Has(addAgain.out, "already")) << addAgain.out;
  EXPECT_EQ(Count("SELECT count(*) FROM administrators"), 2);

  auto service = StartService();
  EXPECT_EQ(Users("root", "root-pass"), 200);
  EXPECT_EQ(Users("bob", "bob-pass"), 200);
  EXPECT_EQ(Users("carol", "carol-pass"), 200);
  EXPECT_EQ(Users("bob", "wrong"), 401);

  auto check = Tool({"check"});
  EXPECT_EQ(check.status, 0) << Show(check);
  EXPECT_TRUE(Has(check.out, "database: " + std::string(pg() ? "postgres" : "sqlite data/proxy.db")))
      << check.out;
  EXPECT_TRUE(Has(check.out, "users: 3\n")) << check.out;
  EXPECT_TRUE(Has(check.out, "administrators: root (install record) bob carol\n")) << check.out;
  EXPECT_TRUE(Has(check.out, "admin_user root, platform_name Ops Test")) << check.out;
  EXPECT_FALSE(Has(check.out, "password")) << "no secret in the output: " << check.out;

  // The install record's administrator stays.
  auto removeRoot = Tool({"admin", "remove", "root"});
  EXPECT_EQ(removeRoot.status, 1) << Show(removeRoot);
  EXPECT_TRUE(Has(removeRoot.err, "install record")) << removeRoot.err;
  EXPECT_EQ(Users("root", "root-pass"), 200);
  auto remove = Tool({"admin", "remove", "bob"});
  EXPECT_EQ(remove.status, 0) << Show(remove);
  SeenByTheService();
  EXPECT_EQ(Users("bob", "bob-pass"), 401) << "no longer an administrator";
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'bob' AND deleted_at IS NULL"), 1)
      << "the user itself stays";
  auto removeAgain = Tool({"admin", "remove", "bob"});
  EXPECT_EQ(removeAgain.status, 1) << Show(removeAgain);

  // New passwords, for the install record's administrator and a listed one;
  // a user that is no administrator gets none.
  auto setRoot = Tool({"admin", "set-password", "root"}, "root-new\r\n");
  EXPECT_EQ(setRoot.status, 0) << Show(setRoot);
  SeenByTheService();
  EXPECT_EQ(Users("root", "root-pass"), 401);
  EXPECT_EQ(Users("root", "root-new"), 200);
  auto setCarol = Tool({"admin", "set-password", "carol"}, "carol-new\n");
  EXPECT_EQ(setCarol.status, 0) << Show(setCarol);
  SeenByTheService();
  EXPECT_EQ(Users("carol", "carol-new"), 200);
  auto setBob = Tool({"admin", "set-password", "bob"}, "bob-new\n");
  EXPECT_EQ(setBob.status, 1) << Show(setBob);
  EXPECT_TRUE(Has(setBob.err, "not an administrator")) << setBob.err;

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
}

// What is wrong with the command line is status 2; what fails is status 1 and
// leaves the database as it was.
TEST_P(AdminTool, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  const std::vector<Case> before = {
      {{}, "", 2, "no command"},
      {{"bogus"}, "", 2, "unknown command bogus"},
      {{"init"}, "", 2, "init takes one user name"},
      {{"init", "a", "b"}, "", 2, "init takes one user name"},
      {{"init", "a:b"}, "pw\n", 2, "colon"},
      {{"init", std::string(65, 'n')}, "pw\n", 2, "64"},
      {{"admin"}, "", 2, "admin needs"},
      {{"admin", "add"}, "", 2, "takes one user name"},
      {{"admin", "rename", "x"}, "", 2, "unknown admin command"},
      {{"check", "extra"}, "", 2, "takes no operands"},
      {{"--frobnicate", "check"}, "", 2, "unknown option --frobnicate"},
      {{"check", "--config"}, "", 2, "--config needs a value"},
      {{"--platform-name", "x", "check"}, "", 2, "belongs to init"},
      {{"--config", "configs/none.yaml", "check"}, "", 1, "configs/none.yaml"},
      {{"init", "root"}, "", 1, "no password on standard input"},
      {{"init", "root"}, "\n", 1, "empty password"},
      {{"init", "root"}, std::string(73, 'p') + "\n", 1, "longer than 72 bytes"},
  };
  for (const auto& c : before) {
    auto r = Tool(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_TRUE(Has(r.err, c.err)) << "want " << c.err << "\n" << Show(r);
  }
  if (!pg()) {
    // Before init there is no SQLite file; the admin commands do not make one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"admin", "add", "x"}, {"admin", "remove", "x"}, {"check"}}) {
      auto r = Tool(args, "pw\n");
      EXPECT_EQ(r.status, 1) << Show(r);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "data/proxy.db"));
  } else {
    auto r = Tool({"check"});
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_TRUE(Has(r.out, "install record: none")) << r.out;
  }
  // A failed init left no record behind.
  auto ok = Tool({"--config=configs/scheduler.yaml", "init", "root"}, "pw\n");
  ASSERT_EQ(ok.status, 0) << Show(ok);

  const std::vector<Case> after = {
      {{"admin", "set-password", "nobody"}, "pw\n", 1, "no user named nobody"},
      {{"admin", "remove", "nobody"}, "", 1, "no user named nobody"},
      {{"admin", "add", "dave"}, "", 1, "no password on standard input"},
  };
  for (const auto& c : after) {
    auto r = Tool(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_TRUE(Has(r.err, c.err)) << "want " << c.err << "\n" << Show(r);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1) << "dave was not created without a password";
  EXPECT_EQ(Count("SELECT count(*) FROM administrators"), 0);

  // A deleted user keeps its name: it is not brought back as an administrator.
  ASSERT_TRUE(Db()->Exec("INSERT INTO users (username, password_hash, deleted_at) VALUES ('eve', 'h', ?)",
                         {base::Time::Now()})
                  .ok());
  auto eve = Tool({"admin", "add", "eve"}, "pw\n");
  EXPECT_EQ(eve.status, 1) << Show(eve);
  EXPECT_TRUE(Has(eve.err, "deleted")) << eve.err;
}

// check changes nothing: a table that is missing is reported, not made.
TEST_P(AdminTool, CheckReportsWithoutMigrating) {
  auto init = Tool({"init", "root"}, "pw\n");
  ASSERT_EQ(init.status, 0) << Show(init);
  ASSERT_TRUE(Db()->Exec("DROP TABLE administrators").ok());
  auto check = Tool({"check"});
  EXPECT_EQ(check.status, 0) << Show(check);
  EXPECT_TRUE(Has(check.out, "missing: administrators")) << check.out;
  EXPECT_TRUE(Has(check.out, "administrators: root (install record)\n")) << check.out;
  EXPECT_EQ(Count(pg() ? "SELECT count(*) FROM information_schema.tables WHERE table_name = 'administrators'"
                       : "SELECT count(*) FROM sqlite_master WHERE name = 'administrators'"),
            0);
  // The other commands migrate, as the service does at start.
  auto add = Tool({"admin", "add", "bob"}, "pw\n");
  EXPECT_EQ(add.status, 0) << Show(add);
  EXPECT_EQ(Count("SELECT count(*) FROM administrators"), 1);
}

// ---- the terminal

// The tool on a pseudo-terminal: what it writes there until it exits, and its status.
struct TtyRun {
  int status = -1;
  std::string screen;
};

// Reads from the terminal's master side until `want` has been written or the
// child closed it.
bool ReadUntil(int master, std::string& screen, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (want.empty() || screen.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return want.empty();  // EIO once the child's side is closed
    screen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TtyRun Typed(const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& lines) {
  TtyRun r;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return r;
  }
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<std::string> all{QV_ADMIN_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QV_ADMIN_BIN, argv.data());
    _exit(127);
  }
  const std::vector<std::string> prompts = {"New password for ", "Repeat the password: "};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!ReadUntil(master, r.screen, prompts[i])) break;
    // Taken off the screen so far, so the next prompt is waited for anew.
    r.screen.replace(r.screen.find(prompts[i]), prompts[i].size(), "<prompt>");
    (void)!write(master, (lines[i] + "\n").data(), lines[i].size() + 1);
  }
  ReadUntil(master, r.screen, "");
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class AdminTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "configs");
    qvtest::WriteFile(dir_.file("configs/scheduler.yaml"),
                      "database:\n    type: sqlite\n    path: proxy.db\n");
  }
  qvtest::TempDir dir_;
};

TEST_F(AdminTerminal, PasswordTypedTwiceWithoutEcho) {
  auto mismatch = Typed(dir_.path(), {"init", "root"}, {"first-secret", "second-secret"});
  EXPECT_EQ(mismatch.status, 1) << mismatch.screen;
  EXPECT_TRUE(Has(mismatch.screen, "do not match")) << mismatch.screen;
  EXPECT_FALSE(Has(mismatch.screen, "secret")) << "echoed: " << mismatch.screen;

  auto typed = Typed(dir_.path(), {"init", "root"}, {"typed-secret", "typed-secret"});
  EXPECT_EQ(typed.status, 0) << typed.screen;
  EXPECT_FALSE(Has(typed.screen, "typed-secret")) << "echoed: " << typed.screen;
  auto d = db::Database::Open(db::Dialect::kSQLite, dir_.file("proxy.db"));
  ASSERT_TRUE(d.ok());
  auto hash = (*d)->QueryOne("SELECT password_hash FROM users WHERE username = 'root'");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(base::VerifyPassword(hash->Text(0), "typed-secret"));
}

}  // namespace
