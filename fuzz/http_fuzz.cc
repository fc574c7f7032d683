// A whole HTTP request through the API server of normal operation: the real
// cmd::APIServer (Beast parser, router, administrator check, handlers) on a
// loopback port over a SQLite file, with an installed administrator
// "admin"/"admin-pass" (Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==).
//
// Input: the raw bytes a client sends on one connection (one request, several
// pipelined ones or garbage), after which it half-closes and reads the answer.
// Checked: the server answers only HTTP/1.x status lines and never a 5xx but
// the specified ones (qvfuzz::ExpectedServerError).
//
// The administrator's hash has bcrypt cost 4 so that logins cost about a
// millisecond. Inputs may delete or change the administrator; its row is put
// back after every input, so later inputs still reach the management routes.
#include <unistd.h>

#include <string>
#include <thread>

#include "base/bcrypt.h"
#include "cmd/scheduler/api_server.h"
#include "cmd/scheduler/runtime.h"
#include "common.h"
#include "config/config.h"
#include "db/db.h"
#include "models/models.h"
#include "repository/repository.h"

namespace {

using namespace std::chrono_literals;

struct World {
  World() {
    auto dir = qvfuzz::ScratchDir("http");
    // CheckInstall reads data/proxy.db below the working directory.
    if (::chdir(dir.c_str()) != 0) qvfuzz::Fail("chdir");
    auto opened = db::Database::Open(db::Dialect::kSQLite, (dir / "api.db").string());
    if (!opened.ok()) qvfuzz::Fail("open: " + opened.error().text());
    database = *opened;
    if (auto m = db::Migrate(*database); !m.ok()) qvfuzz::Fail("migrate: " + m.error().text());
    repos = std::make_shared<repository::Repositories>(repository::NewRepositories(database));

    auto hash = base::HashPassword("admin-pass", 4);
    if (!hash.ok()) qvfuzz::Fail("hash");
    adminHash = *hash;
    models::User admin;
    admin.Username = "admin";
    admin.PasswordHash = adminHash;
    if (!repos->User.Create(admin).ok()) qvfuzz::Fail("create admin");
    adminID = admin.ID;
    models::InstallStatus install;
    install.Installed = true;
    install.DbType = "sqlite";
    install.AdminUser = "admin";
    install.PlatformName = "Quorvel";
    if (!repository::CreateInstallStatus(*database, install).ok()) qvfuzz::Fail("install row");
    models::Node n;
    n.NodeID = "n1";
    n.Name = "node one";
    n.Host = "127.0.0.1";
    if (!repos->Node.Create(n).ok()) qvfuzz::Fail("node");

    auto cfg = std::make_shared<config::Config>();
    cfg->Server.Host = "127.0.0.1";
    cfg->Server.Port = 0;
    cfg->Server.Mode = "release";
    // Inputs guess passwords all the time: the throttle's pauses would only slow the run.
    cfg->Server.LoginFailLimit = 0;
    auto api =
        cmd::NewAPIServer(cfg, repos, database, qvfuzz::QuietLogger(), runtime.io(), runtime.workers());
    if (!api.ok()) qvfuzz::Fail("api: " + api.error().text());
    server = *api;
    std::thread([s = server] {
      auto r = s->Start();
      (void)r;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->port() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (server->port() == 0) qvfuzz::Fail("the API server did not listen");
  }

  void RestoreAdmin() {
    auto r = database->Exec(
        "UPDATE users SET username = ?, password_hash = ?, status = ?, deleted_at = NULL WHERE id = ?",
        {std::string("admin"), adminHash, std::string("active"), adminID});
    if (!r.ok()) qvfuzz::Fail("restore admin: " + r.error().text());
  }

  // Never destroyed (see socks5_fuzz.cc): the fuzzer ends the process.
  cmd::Runtime runtime;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<repository::Repositories> repos;
  std::shared_ptr<cmd::APIServer> server;
  std::string adminHash;
  uint64_t adminID = 0;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return -1;
  World& w = TheWorld();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer = qvfuzz::Exchange(w.server->port(), input, 0, 5s);
  w.RestoreAdmin();
  // Every answer on the connection starts with a status line.
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0 && answer.rfind("HTTP/1.0 ", 0) != 0)
    qvfuzz::Fail("answer is not HTTP/1.x: " + answer.substr(0, 100));
  // A 5xx is the service's own fault, except the specified ones
  // (qvfuzz::ExpectedServerError). Answers follow each other on the connection.
  for (size_t pos = 0; pos < answer.size();) {
    size_t next = answer.find("\r\nHTTP/1.", pos + 1);
    next = next == std::string::npos ? answer.size() : next + 2;
    std::string_view one = std::string_view(answer).substr(pos, next - pos);
    if (one.size() > 12 && one[9] == '5') {
      const size_t body = one.find("\r\n\r\n");
      const int status = std::atoi(std::string(one.substr(9, 3)).c_str());
      if (body == std::string_view::npos || !qvfuzz::ExpectedServerError(status, one.substr(body + 4)))
        qvfuzz::Fail("5xx answer: " + std::string(one.substr(0, 300)));
    }
    pos = next;
  }
  return 0;
}
