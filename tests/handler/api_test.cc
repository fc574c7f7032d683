// Routing, answer conventions, administrator authentication, statistics and
// install state of the API server.
#include <unistd.h>

#include <filesystem>

#include "base/bcrypt.h"
#include "fixture.h"

namespace apitest {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kUnauthorized = R"({"error":"未授权"})";
constexpr std::string_view kChallenge = R"(Basic realm="Quorvel", charset="UTF-8")";
constexpr std::string_view kBadID = R"({"error":"无效的 ID"})";

using Api = ApiFixture;

// Sets the working directory for the life of the object, then restores it.
class InCwd {
 public:
  // The path in force is saved in the initialiser list, before the body changes it. Swapping the
  // two would make the destructor restore the temporary directory itself.
  explicit InCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // The working directory belongs to the whole process, so the server threads see the change too.
  // Declare the object after the directory it enters: it is then destroyed first, and the process
  // has left the directory before that is removed.
  ~InCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST_F(Api, HealthIsOpenAndFixed) {
  auto r = Open("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.Header("Content-Type"), kJson);
}

// The requests go through Call, which adds valid credentials, so a 404 here comes from the routing
// and cannot be a refused login. A known path with an unserved method, such as PATCH on a user, is
// answered like an unknown path, not with 405.
TEST_F(Api, NoRouteIsPlainNotFound) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"PATCH", "/api/v1/users/1"},       {"HEAD", "/api/v1/users"},
               {"OPTIONS", "/api/v1/nodes"},       {"GET", "/api/v1/nothing"},
               {"POST", "/api/v1/stats/overview"}, {"GET", "/api/v1/users/1/x"}};
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << c.method << " " << c.target;
    // An answer to HEAD carries no body, so just its status and content type are compared.
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found") << c.target;
    }
  }
}

TEST_F(Api, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* target;
    // Extra request headers. The forwarded prefix is put before the path after cleaning: in "/a
    // b<x>//c.d/" the blank, the angle brackets and the dot are dropped and the doubled and final
    // slashes go, which leaves "/abx/cd".
    std::vector<std::string> headers;
    // GET is redirected with 301. The other methods get 307, which obliges the client to repeat
    // the same method and body; after a 301 many clients would turn a POST into a GET.
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/api/v1/users/", {}, 301, "/api/v1/users"},
      {"POST", "/api/v1/users/", {}, 307, "/api/v1/users"},
      {"GET", "/api/v1/users/?page=2&page_size=5", {}, 301, "/api/v1/users?page=2&page_size=5"},
      {"GET", "/health/", {}, 301, "/health"},
      {"DELETE", "/api/v1/rules/3/", {}, 307, "/api/v1/rules/3"},
      {"GET", "/api/v1/users/", {"X-Forwarded-Prefix: /admin"}, 301, "/admin/api/v1/users"},
      {"POST", "/api/v1/users/", {"X-Forwarded-Prefix: /a b<x>//c.d/"}, 307, "/abx/cd/api/v1/users"},
      // A prefix of "/" must not give "//api...", which a browser takes for another host.
      {"GET", "/api/v1/users/", {"X-Forwarded-Prefix: /"}, 301, "/api/v1/users"},
  };
  for (const auto& c : cases) {
    // Sent without credentials: the redirect is given before authentication, even for management
    // routes.
    auto r = Open(c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.method << " " << c.target;
  }
}

TEST_F(Api, PathIDs) {
  // The administrator made by the fixture is the first user, so these six take the ids 2 to 7 and
  // the successful cases below can ask for 7.
  for (int i = 2; i <= 7; ++i) AddUser("user" + std::to_string(i));
  struct Case {
    const char* target;
    int status;
    std::string body;  // the whole body, or empty to check `id` instead
    // The id expected in a 200 answer. "007" is read as decimal 7, and "%37" is the escaped digit
    // 7, so the path is decoded before the number is parsed.
    uint64_t id;
  } cases[] = {
      {"/api/v1/users/abc", 400, std::string(kBadID), 0},
      {"/api/v1/users/-1", 400, std::string(kBadID), 0},
      {"/api/v1/users/+1", 400, std::string(kBadID), 0},
      {"/api/v1/users/4294967296", 400, std::string(kBadID), 0},
      {"/api/v1/users/99999999999999999999999", 400, std::string(kBadID), 0},
      {"/api/v1/users/1.0", 400, std::string(kBadID), 0},
      {"/api/v1/users/%201", 400, std::string(kBadID), 0},
      {"/api/v1/users/0x7", 400, std::string(kBadID), 0},
      {"/api/v1/users/0", 404, R"({"error":"用户不存在"})", 0},
      {"/api/v1/users/4294967295", 404, R"({"error":"用户不存在"})", 0},
      {"/api/v1/users/007", 200, "", 7},
      {"/api/v1/users/%37", 200, "", 7},
  };
  // The limit is 32 bits: 4294967295 is a valid id that no user has, hence 404, while 4294967296
  // is one too many, hence 400. Zero also parses and is merely not found. Signs, blanks, fractions
  // and hex prefixes are refused as malformed.
  for (const auto& c : cases) {
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_EQ(r.Object().at("id").to_number<uint64_t>(), c.id) << c.target;
    }
  }
  // Every route with an id checks it before anything else.
  for (const char* route : {"users", "nodes", "rules"}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      // Both the id and the body are broken. If a PUT handler parsed the body first, its answer
      // would be a JSON error in place of the id error expected here.
      auto r = Call(method, std::string("/api/v1/") + route + "/x1", "{bad");
      EXPECT_EQ(r.status, 400) << method << " " << route;
      EXPECT_EQ(r.body, kBadID) << method << " " << route;
    }
  }
}

// Walks the ways a body can fail: nothing to read, cut off, well formed but without required
// fields, bad syntax, wrong type. An empty string counts as missing, so "password":"" gives the
// same text as no password, and two missing fields give two lines, the username first.
TEST_F(Api, BodyBinding) {
  const std::string passwordLine =
      "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag";
  const std::string usernameLine =
      "Key: 'Username' Error:Field validation for 'Username' failed on the 'required' tag";
  struct Case {
    std::string body;
    std::string error;  // exact text, or a part of it when `partial`
    // Set where the test fixes just the telling part of the message, such as the name of the
    // offending key, and leaves the rest of the wording free.
    bool partial = false;
  } cases[] = {
      {"", "EOF"},
      {"  \r\n", "EOF"},
      {R"({"username":"a")", "unexpected EOF"},
      {R"({"username":"a"})", passwordLine},
      {R"({"username":"a","password":""})", passwordLine},
      {"{}", usernameLine + "\n" + passwordLine},
      {"null", usernameLine + "\n" + passwordLine},
      {R"({"username":})", "invalid character '}'", true},
      {R"({"username":"a","password":"b","traffic_quota":"9"})", "traffic_quota", true},
      {R"({"username":"a","password":"b","traffic_quota":1.5})", "traffic_quota", true},
      {R"({"username":"a","password":"b","node_group_id":-1})", "node_group_id", true},
      {R"({"username":5,"password":"b"})", "username", true},
  };
  // Taken after the fixture has added its administrator, so the later comparison holds whatever
  // number of users the setup creates.
  const int64_t before = Count("users");
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/v1/users", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), kJson) << c.body;
    auto o = r.Object();
    EXPECT_EQ(Keys(o), std::vector<std::string>{"error"}) << c.body;
    // Falls back to an empty text when the key is absent or no string. The comparison below then
    // fails with the body in its message, whereas at() or as_string() would throw and end the
    // whole test.
    std::string err =
        o.contains("error") && o.at("error").is_string() ? o.at("error").as_string().c_str() : "";
    if (c.partial) {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.body << " → " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.body;
    }
  }
  EXPECT_EQ(Count("users"), before) << "a refused body stores nothing";

  // Keys in other letter case bind; unknown keys and whatever follows the value are ignored.
  auto r =
      Call("POST", "/api/v1/users", R"({"USERNAME":"bob","Password":"pw","Traffic_Quota":5,"x":1} trailing)");
  // Three rules in one request: "USERNAME" and "Traffic_Quota" bind despite their case, "x" is
  // dropped, and the text after the closing brace does not make the body invalid.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Object().at("username"), "bob");
  EXPECT_EQ(r.Object().at("traffic_quota"), 5);
}

TEST_F(Api, BuiltObjectsAreSortedCompactAndEscaped) {
  auto created = Call("POST", "/api/v1/users", R"({"username":"<b>&\u2028\u2029","password":"pw"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find(R"("username":"\u003cb\u003e\u0026\u2028\u2029")"), std::string::npos)
      << created.body;
  // The two byte triples are the UTF-8 forms of U+2028 and U+2029. The blank and the line feed are
  // in the list to prove that the object is written without padding.
  for (const char* raw : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", " ", "\n"}) {
    EXPECT_EQ(created.body.find(raw), std::string::npos) << "raw " << raw << " in " << created.body;
  }
  // A user is a record and keeps its own field order, starting with the id. The list envelope
  // checked next is a built object, and its keys come in alphabetical order.
  EXPECT_EQ(Keys(created.Object()),
            (std::vector<std::string>{"id", "username", "traffic_quota", "traffic_used", "expire_at",
                                      "node_group_id", "status", "created_at", "updated_at"}));

  auto list = Call("GET", "/api/v1/users");
  EXPECT_EQ(list.Header("Content-Type"), kJson);
  EXPECT_EQ(Keys(list.Object()), (std::vector<std::string>{"data", "page", "page_size", "total"}));
  // No node has been added in this test: the refresh request and the heartbeat are both answered
  // normally for a node id that is not stored.
  auto refresh = Call("POST", "/api/v1/nodes/n1/refresh-ip");
  EXPECT_EQ(refresh.body, R"({"message":"刷新指令已发送","node_id":"n1"})");
  auto heartbeat = Open("POST", "/api/v1/agent/heartbeat", R"({"node_id":"none"})");
  EXPECT_EQ(heartbeat.body, R"({"commands":[],"message":"心跳已接收"})");
}

// ---- administrator authentication

TEST_F(Api, ManagementRoutesNeedTheAdministrator) {
  // Alice gets a real password that matches, so her refusal below can come only from her not being
  // the administrator.
  AddUser("alice", "alice-pass");
  // A second install record never decides who the administrator is.
  models::InstallStatus other;
  // Says installed and names alice, so it would let her in if the guard took the newest record or
  // any matching one.
  other.Installed = true;
  other.AdminUser = "alice";
  ASSERT_TRUE(repository::CreateInstallStatus(*db_, other).ok());

  // Each entry is one set of headers that must fail: none at all, wrong, empty and lengthened
  // passwords, the name in other case, another user's correct login, the right pair under the
  // Bearer scheme, text that is not Base64, and a pair without its colon.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {BasicAuth(kAdminUser, "wrong")},
      {BasicAuth(kAdminUser, "")},
      {BasicAuth(kAdminUser, std::string(kAdminPass) + "x")},
      {BasicAuth("ADMIN", kAdminPass)},
      {BasicAuth("alice", "alice-pass")},
      {"Authorization: Bearer " + Base64(std::string(kAdminUser) + ":" + kAdminPass)},
      {"Authorization: Basic !!!"},
      {"Authorization: Basic " + Base64(std::string(kAdminUser) + kAdminPass)},
  };
  // The order matters: the loop over the refused credentials picks entries 1, 3 and 12 by index,
  // which are POST users, PUT users/abc and POST rules. Insert new routes at the end or adjust
  // those indices.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/users"},
      {"POST", "/api/v1/users"},
      {"GET", "/api/v1/users/1"},
      {"PUT", "/api/v1/users/abc"},  // the id is looked at only after the credentials
      {"DELETE", "/api/v1/users/1"},
      {"GET", "/api/v1/nodes"},
      {"POST", "/api/v1/nodes"},
      {"GET", "/api/v1/nodes/-1"},
      {"PUT", "/api/v1/nodes/1"},
      {"DELETE", "/api/v1/nodes/1"},
      {"POST", "/api/v1/nodes/n1/refresh-ip"},
      {"GET", "/api/v1/rules"},
      {"POST", "/api/v1/rules"},
      {"GET", "/api/v1/rules/1"},
      {"PUT", "/api/v1/rules/1"},
      {"DELETE", "/api/v1/rules/x"},
      {"GET", "/api/v1/stats/overview"},
      {"GET", "/api/v1/stats/traffic"},
  };
  // A refusal is the same everywhere: status, body, challenge and content type are compared in
  // full, so no route can reveal through its answer whether the id or the body was acceptable.
  const auto expectRefused = [&](const std::string& method, const std::string& target,
                                 const std::string& body, const std::vector<std::string>& headers,
                                 const std::string& what) {
    auto r = Open(method, target, body, headers);
    EXPECT_EQ(r.status, 401) << what << " " << method << " " << target;
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_EQ(r.Header("WWW-Authenticate"), kChallenge);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
  };
  // Carries the required fields of users, nodes and rules together, so one body serves every POST
  // and PUT route and would create a row if the guard let it through.
  const std::string valid = R"({"username":"mallory","password":"pw","node_id":"x","name":"x","host":"x"})";
  // Every management route, with a valid body and a broken one: neither is read
  // before the credentials pass.
  for (const auto& [method, target] : routes) {
    expectRefused(method, target, valid, {}, "no credentials");
    expectRefused(method, target, "{bad", {}, "no credentials");
  }
  for (size_t i = 0; i < refused.size(); ++i) {
    // Three routes stand for the rest here, because the loop above has already shown that each
    // route is guarded: 9 sets of credentials times 3 routes make 27 requests.
    for (const auto& [method, target] : {routes[1], routes[3], routes[12]}) {
      expectRefused(method, target, valid, refused[i], "credentials #" + std::to_string(i));
    }
  }
  // The two are the administrator and alice. Since the requests carried valid bodies, a count of 3
  // would mean that a handler ran before the guard.
  EXPECT_EQ(Count("users"), 2) << "nothing was created";
  EXPECT_EQ(Count("nodes"), 0);
  EXPECT_EQ(Count("ip_refresh_rules"), 0);
  EXPECT_TRUE(sink_->Entries("收到刷新 IP 请求").empty());

  // The administrator's account must be active. The rows change beside the
  // server, as by another instance: the guard sees it within its cache's age.
  auto admin = StoredUser(adminID_);
  // Written through the repository and not through the API, so nothing tells the running server.
  // Without the wait that follows, the guard could still answer from its cached administrator and
  // the 401 would not be certain.
  admin.Status = "disabled";
  ASSERT_TRUE(repos_->User.Update(admin).ok());
  SeenByTheGuard();
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 401);
  admin.Status = "active";
  ASSERT_TRUE(repos_->User.Update(admin).ok());
  SeenByTheGuard();
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 200);
  // A deleted administrator is refused as well.
  ASSERT_TRUE(repos_->User.Delete(adminID_).ok());
  // The previous step left a successful login in the cache, so the deletion too shows for certain
  // only once that entry has aged out.
  SeenByTheGuard();
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 401);
}

TEST_F(Api, RefusedLoginsAreWarnedWithAddressAndName) {
  const std::string secret = "the-wrong-secret";
  struct Case {
    std::vector<std::string> headers;
    // The name expected in the log line. It is empty when no name can be read from the header, as
    // with no header or with decoded text that has no colon.
    const char* username;
  } cases[] = {
      {{}, ""},
      {{BasicAuth(kAdminUser, secret)}, kAdminUser},
      {{BasicAuth("mallory", secret)}, "mallory"},
      {{"Authorization: Basic " + Base64("no colon " + secret)}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Open("GET", "/api/v1/users", "", c.headers).status, 401) << c.username;
  }
  // One accepted request after the four refusals. It must add no warning, which the exact size
  // check below would notice.
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 200);
  auto warned = sink_->Entries("管理员认证失败");
  ASSERT_EQ(warned.size(), std::size(cases)) << "one line per refusal, none for the success";
  // The requests were sent one after another, so entry i of the log belongs to case i.
  for (size_t i = 0; i < warned.size(); ++i) {
    const auto& w = warned[i];
    EXPECT_EQ(w.at("level"), "warn");
    EXPECT_EQ(w.at("username"), cases[i].username);
    const std::string client = w.at("client").as_string().c_str();
    EXPECT_TRUE(client.starts_with("127.0.0.1:")) << client;
    const int port = std::atoi(client.c_str() + 10);
    // The port must be the client's own end of the connection. The comparison with port_ catches a
    // server that logs its listening address instead.
    EXPECT_TRUE(port > 0 && port < 65536 && port != port_) << client;
    EXPECT_FALSE(w.contains("stacktrace")) << "a client's mistake is no fault of the service";
  }
  // Searches every captured line, not just the warnings, for the refused password and for the
  // accepted one. The third search text in play, the undecodable login, contains the same secret.
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(kAdminPass), std::string::npos) << line;
  }
}

TEST_F(Api, AdministratorAcceptedInAnyCaseOfScheme) {
  for (const char* scheme : {"Basic", "basic", "BASIC"}) {
    auto r = Open(
        "GET", "/api/v1/stats/overview", "",
        {std::string("Authorization: ") + scheme + " " + Base64(std::string(kAdminUser) + ":" + kAdminPass)});
    EXPECT_EQ(r.status, 200) << scheme;
  }
  // A password may contain a colon: only the first one separates the name.
  auto u = StoredUser(adminID_);
  // Sent as the name, a colon and "a:b:c". A split at the last colon would give a longer name and
  // the password "c", and the login would fail.
  auto h = base::HashPassword("a:b:c");
  ASSERT_TRUE(h.ok());
  u.PasswordHash = *h;
  ASSERT_TRUE(repos_->User.Update(u).ok());
  // The earlier requests have cached the administrator with the old hash, so the new password is
  // certain to count only after that entry has expired.
  SeenByTheGuard();
  EXPECT_EQ(Open("GET", "/api/v1/rules", "", {BasicAuth(kAdminUser, "a:b:c")}).status, 200);
}

TEST_F(Api, OpenRoutesNeedNoCredentials) {
  AddNode("n1");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"GET", "/health", "", 200},
      {"GET", "/api/v1/install/check", "", 200},
      {"GET", "/api/v1/install/status", "", 200},
      {"POST", "/api/v1/agent/heartbeat", R"({"node_id":"n1","online":true})", 200},
      {"POST", "/api/v1/agent/unlock/report", R"({"node_id":"n1","unlocks":{}})", 200},
      {"POST", "/api/v1/agent/ip/change/result", R"({"node_id":"n1","success":false})", 200},
  };
  for (const auto& c : cases) {
    // Wrong credentials must not spoil an open route, so each case is sent once with a bad login
    // and once with none, and both must give the same status.
    auto r = Open(c.method, c.target, c.body, {BasicAuth("nobody", "nothing")});
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(Open(c.method, c.target, c.body).status, c.status) << c.target;
  }
}

// ---- statistics and install state

TEST_F(Api, InstallStatusFromTheLowestRow) {
  // The values are those the fixture stored for its install record, with the keys in alphabetical
  // order.
  const std::string first =
      R"({"admin_user":"admin","db_type":"sqlite","installed":true,"platform_name":"Quorvel","redis_enabled":false})";
  EXPECT_EQ(Open("GET", "/api/v1/install/status").body, first);

  // Differs from the first record in every field, so a mix of the two rows would show in the body.
  models::InstallStatus second;
  second.Installed = false;
  second.DbType = "postgres";
  second.RedisEnabled = true;
  second.AdminUser = "other";
  second.PlatformName = "Other";
  ASSERT_TRUE(repository::CreateInstallStatus(*db_, second).ok());
  EXPECT_EQ(Open("GET", "/api/v1/install/status").body, first) << "the lower id decides";

  // A first row that says "not installed" still gives the whole object.
  ASSERT_TRUE(
      db_->Exec("UPDATE install_status SET installed = ? WHERE admin_user = ?", {false, "admin"}).ok());
  EXPECT_EQ(
      Open("GET", "/api/v1/install/status").body,
      R"({"admin_user":"admin","db_type":"sqlite","installed":false,"platform_name":"Quorvel","redis_enabled":false})");

  ASSERT_TRUE(db_->Exec("DELETE FROM install_status").ok());
  auto none = Open("GET", "/api/v1/install/status");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"installed":false})");
  // A missing table gives the same answer as an empty one, with status 200 in place of a server
  // error, so a caller can ask before anything is set up.
  ASSERT_TRUE(db_->Exec("DROP TABLE install_status").ok());
  EXPECT_EQ(Open("GET", "/api/v1/install/status").body, R"({"installed":false})");
}

TEST_F(Api, InstallCheckAnswersFromTheServiceDatabase) {
  // Checks status and content type on each call and returns the body, so the steps below differ
  // only in what the database holds.
  const auto check = [&] {
    auto r = Open("GET", "/api/v1/install/check");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    return r.body;
  };
  constexpr std::string_view kFalse = R"({"installed":false})";
  constexpr std::string_view kTrue = R"({"installed":true})";

  // A data/proxy.db of the working directory that says otherwise is not what counts.
  qvtest::TempDir work;
  // Declared after work, so the old working directory is back before the temporary one is deleted.
  InCwd cwd(work.path());
  std::filesystem::create_directory(work.path() / "data");
  {
    // The file is migrated but holds no install record, so an answer taken from it would be false.
    // The block closes this handle before the first check.
    auto local = db::Database::Open(db::Dialect::kSQLite, (work.path() / "data" / "proxy.db").string());
    ASSERT_TRUE(local.ok());
    ASSERT_TRUE(db::Migrate(**local).ok());
  }
  EXPECT_EQ(check(), kTrue);

  models::InstallStatus later;
  later.Installed = false;
  ASSERT_TRUE(repository::CreateInstallStatus(*db_, later).ok());
  EXPECT_EQ(check(), kTrue) << "the lower id decides";
  ASSERT_TRUE(
      db_->Exec("UPDATE install_status SET installed = ? WHERE admin_user = ?", {false, "admin"}).ok());
  EXPECT_EQ(check(), kFalse);
  ASSERT_TRUE(db_->Exec("DELETE FROM install_status").ok());
  EXPECT_EQ(check(), kFalse);
  ASSERT_TRUE(db_->Exec("DROP TABLE install_status").ok());
  EXPECT_EQ(check(), kFalse);
}

// ---- on both databases

class ApiBoth : public BothFixture {};
// Runs each ApiBoth test once per dialect, with the dialect's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Both, ApiBoth, kBothDialects, DialectName);

TEST_P(ApiBoth, AuthenticationAndInstallState) {
  EXPECT_EQ(Open("GET", "/api/v1/users").status, 401);
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth(kAdminUser, "nope")}).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 200);
  // The type reads "sqlite" on Postgres as well: the answer repeats the stored record, which the
  // fixture fills with the same text for both dialects.
  EXPECT_EQ(
      Open("GET", "/api/v1/install/status").body,
      R"({"admin_user":"admin","db_type":"sqlite","installed":true,"platform_name":"Quorvel","redis_enabled":false})");
  EXPECT_EQ(Open("GET", "/health").body, R"({"status":"ok"})");
  // With no traffic recorded the list is an empty array, not null.
  EXPECT_EQ(Call("GET", "/api/v1/stats/traffic").body, R"({"data":[]})");
  // install/check reads the same database, not a data/proxy.db of the working directory.
  qvtest::TempDir work;
  InCwd cwd(work.path());
  EXPECT_EQ(Open("GET", "/api/v1/install/check").body, R"({"installed":true})");
}

TEST_P(ApiBoth, DatabaseFaultIsNotAWrongPassword) {
  constexpr std::string_view kUnavailable = R"({"error":"数据库不可用"})";
  // Proves that the login works, and fills the guard's cache, before any table is taken away.
  ASSERT_EQ(Call("GET", "/api/v1/users").status, 200);
  // Each table the check reads, made unreadable in turn: the answer says the
  // database failed, not that the administrator is unknown; readable again, the
  // same credentials pass without a restart.
  for (const char* table : {"install_status", "users"}) {
    const std::string away = std::string(table) + "_away";
    ASSERT_TRUE(db_->Exec("ALTER TABLE " + std::string(table) + " RENAME TO " + away).ok());
    // Lets the cached administrator expire. Otherwise the guard could answer from memory and never
    // touch the renamed table.
    SeenByTheGuard();
    for (const auto& headers : {std::vector<std::string>{BasicAuth(kAdminUser, kAdminPass)},
                                std::vector<std::string>{BasicAuth(kAdminUser, "wrong")}}) {
      // The right and the wrong password must get the same 503, since neither can be compared
      // while the administrator cannot be read.
      auto r = Open("GET", "/api/v1/users", "", headers);
      EXPECT_EQ(r.status, 503) << table << " " << r.body;
      EXPECT_EQ(r.body, kUnavailable);
      EXPECT_EQ(r.Header("WWW-Authenticate"), "") << "no challenge: the credentials were not judged";
      EXPECT_EQ(r.Header("Content-Type"), kJson);
    }
    ASSERT_TRUE(db_->Exec("ALTER TABLE " + away + " RENAME TO " + std::string(table)).ok());
    // There is no wait before this request, so a failed read must not be kept in the cache: the
    // next login has to read the database again.
    EXPECT_EQ(Call("GET", "/api/v1/users").status, 200) << table;
  }
  EXPECT_TRUE(sink_->Entries("管理员认证失败").empty()) << "an outage is not a refused login";
  // Two tables times two logins make four failed reads, each logged once. Fewer would mean that a
  // failure had been reused for a later request.
  EXPECT_EQ(sink_->Entries("读取管理员失败").size(), 4u);

  // Rows that are missing are a refusal, as before.
  ASSERT_TRUE(repos_->User.Delete(adminID_).ok());
  SeenByTheGuard();
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 401);
  ASSERT_TRUE(db_->Exec("DELETE FROM install_status").ok());
  SeenByTheGuard();
  auto none = Call("GET", "/api/v1/users");
  // With both the user and the install record gone the reads succeed and find nothing, which
  // counts as a refusal with the usual body and not as an outage.
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, kUnauthorized);
}

}  // namespace
}  // namespace apitest
