// Logins through the password checker: administrator requests and SOCKS5 user
// checks share one credential cache, and every change of a user counts at the
// next login, made through this process or by another on the same database.
#include <chrono>
#include <thread>

#include "auth/password_checker.h"
#include "cmd/scheduler/glue.h"
#include "fixture.h"
#include "handler/handler.h"
#include "repository/administrators.h"

namespace apitest {
namespace {

using Logins = BothFixture;

// A change made by another instance counts within the rows' maximum age (1 s);
// the margin is for a loaded machine.
constexpr auto kOtherInstance = std::chrono::milliseconds(1500);

// True once pred holds, polled until `limit` has passed.
template <class F>
bool Within(std::chrono::milliseconds limit, F pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The verdict of a SOCKS5 user check: -1 refused, else the user id.
int64_t Login(cmd::SimpleAuthenticator& a, const std::string& user, const std::string& pass) {
  auto r = a.Authenticate(user, pass);
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok() || !r->second) return -1;
  return static_cast<int64_t>(r->first);
}

TEST_P(Logins, AdministratorRequestsAreCachedAndUnknownNamesCostADummyCheck) {
  auto& pw = *logins_.passwords;
  ASSERT_EQ(Call("GET", "/api/v1/users").status, 200);
  const uint64_t first = pw.slow_checks();
  EXPECT_EQ(first, 1u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Call("GET", "/api/v1/users").status, 200);
  EXPECT_EQ(pw.slow_checks(), first) << "a verified password is taken from the cache";

  // A wrong password is never taken from the cache.
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth(kAdminUser, "wrong")}).status, 401);
  EXPECT_EQ(pw.slow_checks(), first + 1);
  // A name that does not exist, or is no administrator, costs a check too.
  AddUser("plain", "plain-pass");
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth("nobody", "x")}).status, 401);
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth("plain", "plain-pass")}).status, 401);
  EXPECT_EQ(pw.dummy_checks(), 2u);
  EXPECT_EQ(pw.slow_checks(), first + 1);

  auto socks = cmd::NewSimpleAuthenticator(repos_->User, nullptr, logger_, logins_.passwords);
  EXPECT_EQ(Login(*socks, "ghost", "x"), -1);
  EXPECT_EQ(pw.dummy_checks(), 3u);
}

TEST_P(Logins, ChangesThroughTheAPIAndByAnotherInstanceCountAtTheNextLogin) {
  auto& pw = *logins_.passwords;
  auto socks = cmd::NewSimpleAuthenticator(repos_->User, nullptr, logger_, logins_.passwords);
  auto created = Call("POST", "/api/v1/users", R"({"username":"alice","password":"old-pass"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = static_cast<int64_t>(created.Object().at("id").to_number<uint64_t>());
  const std::string path = "/api/v1/users/" + std::to_string(id);

  const uint64_t before = pw.slow_checks();
  EXPECT_EQ(Login(*socks, "alice", "old-pass"), id);
  EXPECT_EQ(Login(*socks, "alice", "old-pass"), id);
  EXPECT_EQ(pw.slow_checks(), before + 1) << "the second login is a cache hit";

  // A new password: the old one is refused at once, the new one works.
  ASSERT_EQ(Call("PUT", path, R"({"password":"new-pass"})").status, 200);
  EXPECT_EQ(Login(*socks, "alice", "old-pass"), -1);
  EXPECT_EQ(Login(*socks, "alice", "new-pass"), id);
  EXPECT_EQ(Login(*socks, "alice", "new-pass"), id);

  // Disabled through the API, then enabled again.
  ASSERT_EQ(Call("PUT", path, R"({"status":"disabled"})").status, 200);
  EXPECT_EQ(Login(*socks, "alice", "new-pass"), -1);
  ASSERT_EQ(Call("PUT", path, R"({"status":"active"})").status, 200);
  EXPECT_EQ(Login(*socks, "alice", "new-pass"), id);

  // Another instance on the same database disables her: this process's cache
  // still holds her password and, for up to a second, her row; the row read
  // after that refuses her.
  auto other = db::Database::Open(dialect(), dsn_);
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto otherRepos = repository::NewRepositories(*other);
  {
    auto row = otherRepos.User.FindByID(static_cast<uint64_t>(id));
    ASSERT_TRUE(row.ok());
    row->Status = "disabled";
    ASSERT_TRUE(otherRepos.User.Update(*row, {"status"}).ok());
  }
  EXPECT_TRUE(Within(kOtherInstance, [&] { return Login(*socks, "alice", "new-pass") == -1; }));
  {
    auto row = otherRepos.User.FindByID(static_cast<uint64_t>(id));
    ASSERT_TRUE(row.ok());
    row->Status = models::kUserActive;
    ASSERT_TRUE(otherRepos.User.Update(*row, {"status"}).ok());
  }
  EXPECT_TRUE(Within(kOtherInstance, [&] { return Login(*socks, "alice", "new-pass") == id; }));
  // ... and deletes her.
  ASSERT_TRUE(otherRepos.User.Delete(static_cast<uint64_t>(id)).ok());
  EXPECT_TRUE(Within(kOtherInstance, [&] { return Login(*socks, "alice", "new-pass") == -1; }));
}

TEST_P(Logins, DeletedThroughTheAPIIsRefusedAtOnce) {
  auto socks = cmd::NewSimpleAuthenticator(repos_->User, nullptr, logger_, logins_.passwords);
  auto created = Call("POST", "/api/v1/users", R"({"username":"bob","password":"bob-pass"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = static_cast<int64_t>(created.Object().at("id").to_number<uint64_t>());
  EXPECT_EQ(Login(*socks, "bob", "bob-pass"), id);
  ASSERT_EQ(Call("DELETE", "/api/v1/users/" + std::to_string(id)).status, 200);
  EXPECT_EQ(Login(*socks, "bob", "bob-pass"), -1);
}

// What the management guard keeps in memory: answered without the database
// while fresh, re-read once its age has passed or the login cache has dropped
// the user, and a read that fails is an error, never a refusal.
TEST_P(Logins, AdministratorCacheAnswersFromMemoryUntilStaleOrInvalidated) {
  auto logins = logins_.passwords->shared_cache();
  auto bob = AddUser("bob", "bob-pass");
  ASSERT_TRUE(repository::AdministratorRepository(db_).Add(bob.ID).ok());
  AddUser("plain", "plain-pass");

  handler::AdminCache forever(db_, repos_->User, logins, std::chrono::hours(1));
  for (const char* name : {kAdminUser, "bob", "plain", "ghost"}) {
    EXPECT_FALSE(forever.Peek(name)) << name << ": nothing read yet";
    auto loaded = forever.Load(name);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded->eligible, std::string(name) == kAdminUser || std::string(name) == "bob") << name;
  }
  ASSERT_TRUE(db_->Exec("ALTER TABLE install_status RENAME TO install_status_away").ok());
  auto bobKnown = forever.Peek("bob");
  ASSERT_TRUE(bobKnown);
  EXPECT_TRUE(bobKnown->eligible);
  EXPECT_EQ(bobKnown->hash, StoredUser(bob.ID).PasswordHash);
  EXPECT_TRUE(forever.Peek("plain")) << "a user who is no administrator is kept too";
  EXPECT_FALSE(forever.Peek("ghost")) << "a name without a row is never kept";

  logins->Invalidate("plain");  // a change through this process
  EXPECT_FALSE(forever.Peek("bob")) << "every row read before the change is stale";
  auto failed = forever.Load("bob");
  EXPECT_FALSE(failed.ok()) << "the install record cannot be read";
  ASSERT_TRUE(db_->Exec("ALTER TABLE install_status_away RENAME TO install_status").ok());
  ASSERT_TRUE(forever.Load("bob").ok());

  handler::AdminCache brief(db_, repos_->User, logins, std::chrono::milliseconds(50));
  ASSERT_TRUE(brief.Load("bob").ok());
  ASSERT_TRUE(brief.Peek("bob"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(brief.Peek("bob")) << "older than its age";
}

// A listed administrator whose password or status changes through the API is
// judged by the change at his next request, whatever the guard kept.
TEST_P(Logins, AdministratorChangesThroughTheAPICountAtOnce) {
  auto bob = AddUser("bob", "bob-pass");
  ASSERT_TRUE(repository::AdministratorRepository(db_).Add(bob.ID).ok());
  const std::string path = "/api/v1/users/" + std::to_string(bob.ID);
  const auto as = [&](const char* pass) {
    return Open("GET", "/api/v1/rules", "", {BasicAuth("bob", pass)}).status;
  };
  EXPECT_EQ(as("bob-pass"), 200);
  EXPECT_EQ(as("bob-pass"), 200);
  ASSERT_EQ(Call("PUT", path, R"({"password":"bob-new"})").status, 200);
  EXPECT_EQ(as("bob-pass"), 401);
  EXPECT_EQ(as("bob-new"), 200);
  ASSERT_EQ(Call("PUT", path, R"({"status":"disabled"})").status, 200);
  EXPECT_EQ(as("bob-new"), 401);
  ASSERT_EQ(Call("PUT", path, R"({"status":"active"})").status, 200);
  EXPECT_EQ(as("bob-new"), 200);
  ASSERT_EQ(Call("DELETE", path).status, 200);
  EXPECT_EQ(as("bob-new"), 401);
}

INSTANTIATE_TEST_SUITE_P(Both, Logins, kBothDialects, DialectName);

}  // namespace
}  // namespace apitest
