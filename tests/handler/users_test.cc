// The user endpoints over HTTP.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "base/bcrypt.h"
#include "base/time.h"
#include "fixture.h"

namespace apitest {
namespace {

using Users = ApiFixture;

// A value that is no string or does not parse is recorded as a failure and gives the zero time.
// ASSERT cannot be used here because the function returns a value.
base::Time TimeOf(const boost::json::value& v) {
  EXPECT_TRUE(v.is_string()) << boost::json::serialize(v);
  if (!v.is_string()) return {};
  auto t = base::ParseTime(v.as_string().c_str());
  EXPECT_TRUE(t.ok()) << v.as_string().c_str();
  return t.ok() ? *t : base::Time{};
}

// True when t lies between the bounds, widened by a second for storage rounding.
bool Within(const base::Time& t, const base::Time& lo, const base::Time& hi) {
  return t >= lo.Add(std::chrono::seconds(-1)) && t <= hi.Add(std::chrono::seconds(1));
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<uint64_t> Ids(const boost::json::object& page) {
  std::vector<uint64_t> ids;
  for (const auto& u : page.at("data").as_array())
    ids.push_back(u.as_object().at("id").to_number<uint64_t>());
  return ids;
}

// Both ends are included: Range(21, 25) gives five ids. A from above to gives an empty list.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The administrator has id 1 and the loop adds 2 to 25, so there are 25 users and an id is also
// the user's place in the list.
TEST_F(Users, ListPaging) {
  for (int i = 2; i <= 25; ++i) AddUser("user" + std::to_string(i));
  // page and pageSize are the numbers the answer echoes, not corrected ones. An absent parameter
  // gives page 1 and size 20, but one that is empty or does not parse gives 0. Of a repeated
  // parameter the first counts, and %2B2 is "+2", read as 2.
  struct Case {
    const char* query;
    int64_t page, pageSize;
    // The page starts after (page - 1) * page_size users: page 3 of size 10 skips 20 and gets 21
    // to 25. A negative offset skips nothing. Size 0 gives no users and size -1 lifts the limit,
    // so every user comes back even with page=2.
    std::vector<uint64_t> ids;
  } cases[] = {
      {"", 1, 20, Range(1, 20)},
      {"?page=2&page_size=10", 2, 10, Range(11, 20)},
      {"?page=3&page_size=10", 3, 10, Range(21, 25)},
      {"?page=4&page_size=10", 4, 10, {}},
      {"?page=0", 0, 20, Range(1, 20)},  // offset -20 reads from the first user
      {"?page=abc", 0, 20, Range(1, 20)},
      {"?page=1.5&page_size=3", 0, 3, Range(1, 3)},
      {"?page=-1&page_size=3", -1, 3, Range(1, 3)},
      {"?page=%2B2&page_size=3", 2, 3, Range(4, 6)},
      {"?page=2&page=1&page_size=3", 2, 3, Range(4, 6)},
      {"?page=&page_size=3", 0, 3, Range(1, 3)},
      {"?page_size=0", 1, 0, {}},
      {"?page_size=xyz", 1, 0, {}},
      {"?page_size=-1", 1, -1, Range(1, 25)},
      {"?page=2&page_size=-1", 2, -1, Range(1, 25)},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", std::string("/api/v1/users") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto o = r.Object();
    EXPECT_EQ(o.at("page"), c.page) << c.query;
    EXPECT_EQ(o.at("page_size"), c.pageSize) << c.query;
    EXPECT_EQ(o.at("total"), 25) << c.query;
    EXPECT_EQ(Ids(o), c.ids) << c.query;
  }
  // Deleted users are in neither the page nor the total.
  ASSERT_EQ(Call("DELETE", "/api/v1/users/2").status, 200);
  // With user 2 gone the page still holds three users, because user 4 moves up.
  auto o = Call("GET", "/api/v1/users?page_size=3").Object();
  EXPECT_EQ(o.at("total"), 24);
  EXPECT_EQ(Ids(o), (std::vector<uint64_t>{1, 3, 4}));
}

// Creates one user with only the required fields and one with optional ones, and checks both the
// answer and the stored row.
TEST_F(Users, CreateDefaults) {
  auto r = Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = r.Object();
  EXPECT_EQ(o.at("username"), "bob");
  EXPECT_EQ(o.at("status"), "active");
  EXPECT_EQ(o.at("traffic_quota"), 0);
  EXPECT_EQ(o.at("traffic_used"), 0);
  EXPECT_TRUE(o.at("expire_at").is_null());
  EXPECT_TRUE(o.at("node_group_id").is_null());
  // Neither the password, its hash nor the deletion mark may appear in an answer.
  EXPECT_FALSE(o.contains("password"));
  EXPECT_FALSE(o.contains("password_hash"));
  EXPECT_FALSE(o.contains("deleted_at"));
  const uint64_t id = o.at("id").to_number<uint64_t>();
  EXPECT_EQ(o.at("created_at"), o.at("updated_at"));

  auto stored = StoredUser(id);
  EXPECT_TRUE(base::VerifyPassword(stored.PasswordHash, "pw"));
  // rfind with position 0 tests the prefix only. The prefix stands for bcrypt version 2a with cost
  // 10.
  EXPECT_EQ(stored.PasswordHash.rfind("$2a$10$", 0), 0u);
  EXPECT_TRUE(SameRecord(Call("GET", "/api/v1/users/" + std::to_string(id)).body, r.body))
      << "read back as created";

  // A negative quota is stored as given. Group 5 does not exist; UsersBoth.UnknownNodeGroup shows
  // where a database refuses it.
  auto full =
      Call("POST", "/api/v1/users",
           R"({"username":"carol","password":"pw","traffic_quota":-7,"node_group_id":5,"status":"x"})");
  ASSERT_EQ(full.status, 201) << full.body;
  EXPECT_EQ(full.Object().at("traffic_quota"), -7);
  EXPECT_EQ(full.Object().at("node_group_id"), 5) << "no group check where the database does none";
  EXPECT_EQ(full.Object().at("status"), "active") << "status is not taken from the body";
}

// On create only a positive expire_days sets an expiry; 0 and negative numbers leave it null. An
// update treats them differently, see Users.Update.
TEST_F(Users, ExpireDaysOnCreate) {
  struct Case {
    int64_t days;
    bool expires;
  } cases[] = {{30, true}, {1, true}, {0, false}, {-3, false}};
  // Numbers the usernames u0, u1 and so on, since a name can be used only once.
  int n = 0;
  for (const auto& c : cases) {
    // The handler reads the clock somewhere between before and after, so its expiry must lie
    // between these two times moved by the same number of days.
    const auto before = base::Time::Now();
    auto r = Call("POST", "/api/v1/users",
                  R"({"username":"u)" + std::to_string(n++) + R"(","password":"pw","expire_days":)" +
                      std::to_string(c.days) + "}");
    const auto after = base::Time::Now();
    ASSERT_EQ(r.status, 201) << r.body;
    auto o = r.Object();
    if (!c.expires) {
      EXPECT_TRUE(o.at("expire_at").is_null()) << c.days;
      continue;
    }
    EXPECT_TRUE(Within(TimeOf(o.at("expire_at")), before.AddDays(c.days), after.AddDays(c.days))) << c.days;
    auto stored = StoredUser(o.at("id").to_number<uint64_t>());
    ASSERT_TRUE(stored.ExpireAt.has_value());
    EXPECT_TRUE(Within(*stored.ExpireAt, before.AddDays(c.days), after.AddDays(c.days)));
  }
}

// bcrypt uses at most 72 bytes of a password. A longer one must be refused and not cut, or two
// different passwords could share a hash.
TEST_F(Users, PasswordsBcryptCannotTake) {
  // Exactly at the limit, so this one is accepted. The same text with an x added has 73 bytes and
  // fails.
  const std::string longest(72, 'p');
  auto ok = Call("POST", "/api/v1/users", R"({"username":"max","password":")" + longest + R"("})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  const uint64_t id = ok.Object().at("id").to_number<uint64_t>();

  const int64_t before = Count("users");
  auto r = Call("POST", "/api/v1/users", R"({"username":"long","password":")" + longest + R"(x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"密码加密失败"})");
  EXPECT_EQ(Count("users"), before) << "nothing stored";
  EXPECT_FALSE(repos_->User.FindByUsername("long").ok());

  const auto old = StoredUser(id);
  // The quota of 9 is valid on its own. It is sent along to show that the failed hash stops the
  // whole update.
  auto u = Call("PUT", "/api/v1/users/" + std::to_string(id),
                R"({"password":")" + longest + R"(x","traffic_quota":9})");
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, R"({"error":"密码加密失败"})");
  const auto now = StoredUser(id);
  EXPECT_EQ(now.PasswordHash, old.PasswordHash);
  EXPECT_EQ(now.TrafficQuota, 0) << "nothing of the update is written";
  // An unchanged UpdatedAt shows that the row was not written again with its old values.
  EXPECT_EQ(now.UpdatedAt, old.UpdatedAt);
}

// Runs a chain of updates on one user. Later steps build on the stored result of earlier ones, so
// their order matters.
TEST_F(Users, Update) {
  auto created = Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw","traffic_quota":3})");
  ASSERT_EQ(created.status, 201);
  const std::string path = "/api/v1/users/" + std::to_string(created.Object().at("id").to_number<uint64_t>());
  const uint64_t id = created.Object().at("id").to_number<uint64_t>();

  // Absent and null fields, and fields that cannot be changed, leave the user alone.
  const auto old = StoredUser(id);
  // Lets the clock move on, so that UpdatedAt can be checked below to be strictly later.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto same = Call(
      "PUT", path,
      R"({"password":null,"expire_days":null,"node_group_id":null,"username":"eve","traffic_used":9,"id":77})");
  ASSERT_EQ(same.status, 200) << same.body;
  auto now = StoredUser(id);
  EXPECT_EQ(now.Username, "bob");
  EXPECT_EQ(now.PasswordHash, old.PasswordHash);
  EXPECT_EQ(now.TrafficUsed, 0);
  EXPECT_EQ(now.TrafficQuota, 3);
  EXPECT_FALSE(now.ExpireAt.has_value());
  EXPECT_FALSE(now.NodeGroupID.has_value());
  EXPECT_EQ(now.CreatedAt, old.CreatedAt);
  // Even an update that changes no field writes the row and moves UpdatedAt.
  EXPECT_GT(now.UpdatedAt, old.UpdatedAt);
  EXPECT_EQ(same.Object().at("id"), id);

  auto changed = Call("PUT", path, R"({"traffic_quota":0,"node_group_id":4,"status":"disabled"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  now = StoredUser(id);
  // 0 is a real value here: it replaces the quota of 3, while an absent quota kept it.
  EXPECT_EQ(now.TrafficQuota, 0);
  EXPECT_EQ(now.NodeGroupID, 4u);
  EXPECT_EQ(now.Status, "disabled");
  EXPECT_EQ(changed.Object().at("status"), "disabled");
  // The group cannot be cleared here.
  ASSERT_EQ(Call("PUT", path, R"({"node_group_id":null})").status, 200);
  EXPECT_EQ(StoredUser(id).NodeGroupID, 4u);

  // Unlike on create, 0 and negative days set an expiry: 0 ends the account now and -3 puts the
  // end three days back.
  struct Case {
    int64_t days;
  } cases[] = {{0}, {-3}, {2}};
  // Days count from the moment of the request, not from the stored expiry: 2 after -3 gives two
  // days from now, not one day ago.
  for (const auto& c : cases) {
    const auto before = base::Time::Now();
    auto r = Call("PUT", path, R"({"expire_days":)" + std::to_string(c.days) + "}");
    const auto after = base::Time::Now();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Within(TimeOf(r.Object().at("expire_at")), before.AddDays(c.days), after.AddDays(c.days)))
        << c.days;
    auto stored = StoredUser(id).ExpireAt;
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(Within(*stored, before.AddDays(c.days), after.AddDays(c.days))) << c.days;
  }

  // The empty text is a password like any other.
  ASSERT_EQ(Call("PUT", path, R"({"password":""})").status, 200);
  // The hash must match the empty text and no longer match "pw", so the empty password was not
  // taken for an absent one.
  const auto hash = StoredUser(id).PasswordHash;
  EXPECT_TRUE(base::VerifyPassword(hash, ""));
  EXPECT_FALSE(base::VerifyPassword(hash, "pw"));

  // A body that does not bind writes nothing.
  auto bad = Call("PUT", path, R"({"traffic_quota":"lots"})");
  EXPECT_EQ(bad.status, 400);
  // The error text names the field that did not bind.
  EXPECT_NE(bad.body.find("traffic_quota"), std::string::npos) << bad.body;
  EXPECT_EQ(StoredUser(id).TrafficQuota, 0);
}

// Covers ids that never existed and users that were deleted. Both look the same from outside,
// though a deleted user's row stays in the table.
TEST_F(Users, MissingAndDeleted) {
  // The lookup comes before the body: a missing user is 404 whatever the body.
  for (const char* body : {"", "{}", "{bad", R"({"traffic_quota":"x"})"}) {
    auto r = Call("PUT", "/api/v1/users/999", body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, R"({"error":"用户不存在"})");
  }
  EXPECT_EQ(Call("GET", "/api/v1/users/999").body, R"({"error":"用户不存在"})");
  auto del = Call("DELETE", "/api/v1/users/999");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"删除成功"})");
  // Only the administrator is in the table at this point.
  EXPECT_EQ(Count("users"), 1) << "deleting a missing id creates nothing";

  const uint64_t id = AddUser("bob").ID;
  const std::string path = "/api/v1/users/" + std::to_string(id);
  EXPECT_EQ(Call("DELETE", path).body, R"({"message":"删除成功"})");
  EXPECT_EQ(Call("DELETE", path).status, 200) << "twice";
  auto get = Call("GET", path);
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, R"({"error":"用户不存在"})");
  // The body is a valid one, so the 404 comes from the lookup, which no longer finds the deleted
  // user.
  EXPECT_EQ(Call("PUT", path, R"({"status":"active"})").status, 404);
  // Plain SQL is needed here because the lookups over HTTP leave out deleted users.
  auto row = db_->QueryOne("SELECT deleted_at, status FROM users WHERE id = ?", {id});
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->IsNull(0)) << "the row stays, marked deleted";
  EXPECT_EQ(row->Text(1), "active") << "a refused update writes nothing";
}

// ---- on both databases

class UsersBoth : public BothFixture {};
// Runs each UsersBoth test once per entry of kBothDialects.
INSTANTIATE_TEST_SUITE_P(Both, UsersBoth, kBothDialects, DialectName);

// The expiry is part of the body so that a time value also makes the way into each database and
// back.
TEST_P(UsersBoth, CreateReadUpdateDelete) {
  auto created = Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw","expire_days":3})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = created.Object().at("id").to_number<uint64_t>();
  const std::string path = "/api/v1/users/" + std::to_string(id);
  EXPECT_TRUE(SameRecord(Call("GET", path).body, created.body));

  auto updated = Call("PUT", path, R"({"traffic_quota":100,"status":"disabled","password":"new"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Object().at("traffic_quota"), 100);
  EXPECT_EQ(Call("GET", path).Object().at("status"), "disabled");
  EXPECT_TRUE(base::VerifyPassword(StoredUser(id).PasswordHash, "new"));

  auto list = Call("GET", "/api/v1/users").Object();
  // The administrator and bob. After the delete the total is 1 again.
  EXPECT_EQ(list.at("total"), 2);
  EXPECT_EQ(Call("DELETE", path).status, 200);
  EXPECT_EQ(Call("GET", path).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/users").Object().at("total"), 1);
}

// Deleting only marks the row, so the unique index on the name still covers it and a second bob
// cannot be inserted.
TEST_P(UsersBoth, NameOfADeletedUserStaysTaken) {
  ASSERT_EQ(Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw"})").status, 201);
  // The administrator has id 1, so bob is user 2.
  ASSERT_EQ(Call("DELETE", "/api/v1/users/2").status, 200);
  auto again = Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw"})");
  EXPECT_EQ(again.status, 500);
  const std::string err = again.Object().at("error").as_string().c_str();
  // The database's own text.
  if (pg()) {
    EXPECT_NE(err.find("duplicate key value violates unique constraint"), std::string::npos) << err;
    EXPECT_NE(err.find("idx_users_username"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find("UNIQUE constraint failed: users.username"), std::string::npos) << err;
  }
  // Count sees the table's rows, deleted ones included: the administrator and the first bob.
  EXPECT_EQ(Count("users"), 2);
}

// The handler does not check the group itself. On PostgreSQL the foreign key refuses it and the
// create fails as a whole; on the other database the user is stored with group 5.
TEST_P(UsersBoth, UnknownNodeGroup) {
  auto r = Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw","node_group_id":5})");
  if (pg()) {
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("fk_users_node_group"), std::string::npos) << r.body;
    EXPECT_FALSE(repos_->User.FindByUsername("bob").ok()) << "nothing stored";
  } else {
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.Object().at("node_group_id"), 5);
  }
}

// Checks what is refused for the administrator, then what stays allowed, and last that the
// protection belongs to this one account.
TEST_P(UsersBoth, AdministratorCannotBeDeletedOrDisabled) {
  constexpr std::string_view kProtected = R"({"error":"不能删除或停用管理员"})";
  const std::string path = "/api/v1/users/" + std::to_string(adminID_);
  // The state before the refused requests. The hash, quota and UpdatedAt are compared with it
  // afterwards.
  const auto before = StoredUser(adminID_);

  auto del = Call("DELETE", path);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, kProtected);
  // Any status but exactly "active", also together with other changes: nothing is written.
  for (const char* body : {R"({"status":"disabled"})", R"({"status":""})", R"({"status":"Active"})",
                           R"({"status":"expired","password":"other","traffic_quota":5})"}) {
    auto r = Call("PUT", path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kProtected) << body;
  }
  auto now = StoredUser(adminID_);
  EXPECT_EQ(now.Status, "active");
  EXPECT_EQ(now.PasswordHash, before.PasswordHash);
  EXPECT_EQ(now.TrafficQuota, before.TrafficQuota);
  EXPECT_EQ(now.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 200) << "the administrator still gets in";

  // Changes that keep the account usable are allowed, a new password included.
  ASSERT_EQ(Call("PUT", path, R"({"status":"active","traffic_quota":7})").status, 200);
  auto pw = Call("PUT", path, R"({"password":"changed"})");
  ASSERT_EQ(pw.status, 200) << pw.body;
  // Open is given its credentials here, so the new and the old password can be tried side by side.
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth(kAdminUser, "changed")}).status, 200);
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth(kAdminUser, kAdminPass)}).status, 401);
  // Puts the first password back. The request has to sign in with "changed", because the old
  // password already gets 401.
  auto restore = Open("PUT", path, std::string(R"({"password":")") + kAdminPass + R"("})",
                      {BasicAuth(kAdminUser, "changed")});
  ASSERT_EQ(restore.status, 200) << restore.body;

  // Only the administrator of the first install record is protected: a later
  // record's administrator, and every other user, can be disabled and deleted.
  const auto alice = AddUser("alice");
  const auto bob = AddUser("bob");
  models::InstallStatus later;
  later.Installed = true;
  later.AdminUser = "alice";
  // A second install record that names alice. It must not extend the protection to her.
  ASSERT_TRUE(repository::CreateInstallStatus(*db_, later).ok());
  for (const auto& u : {alice, bob}) {
    const std::string p = "/api/v1/users/" + std::to_string(u.ID);
    EXPECT_EQ(Call("PUT", p, R"({"status":"disabled"})").status, 200) << u.Username;
    EXPECT_EQ(Call("DELETE", p).status, 200) << u.Username;
    EXPECT_EQ(Call("GET", p).status, 404) << u.Username;
  }
  EXPECT_EQ(Call("DELETE", "/api/v1/users/999").status, 200) << "a missing id stays a no-op";
  // The first administrator stays protected although a later install record now exists.
  EXPECT_EQ(Call("DELETE", path).status, 400);
  EXPECT_EQ(StoredUser(adminID_).Status, "active");
}

// Sends the largest and smallest day counts an int64 can hold. The expiry must stop at year 9999
// or year 1 and not overflow, and it must survive storing and reading on both databases.
TEST_P(UsersBoth, ExpiryIsClampedToADateThatReadsBack) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The search for the dash starts at index 1, so a leading minus sign would not be taken for the
  // end of the year. "0001-..." gives 1.
  const auto year = [](const base::Time& t) {
    const std::string text = base::FormatRFC3339(t);
    return std::stoi(text.substr(0, text.find('-', 1)));
  };
  // The answer, a later read through the API and the stored row all agree,
  // and none is the zero time an unreadable stored text turns into.
  const auto roundTrip = [&](const Reply& r, int wantYear) {
    auto o = r.Object();
    const auto answered = TimeOf(o.at("expire_at"));
    EXPECT_EQ(year(answered), wantYear) << r.body;
    const std::string path = "/api/v1/users/" + std::to_string(o.at("id").to_number<uint64_t>());
    EXPECT_TRUE(SameRecord(Call("GET", path).body, r.body));
    auto stored = StoredUser(o.at("id").to_number<uint64_t>()).ExpireAt;
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->IsZero());
    // Allows a microsecond of difference, as the stored time and the answer's text need not keep
    // the same fraction of a second.
    EXPECT_LE(std::chrono::abs(stored->Since(answered)), std::chrono::microseconds(1));
  };

  auto created = Call("POST", "/api/v1/users",
                      R"({"username":"forever","password":"pw","expire_days":)" + std::to_string(kMax) + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  roundTrip(created, 9999);
  const std::string path = "/api/v1/users/" + std::to_string(created.Object().at("id").to_number<uint64_t>());

  // The lower end is tried through an update, because a create with a negative number sets no
  // expiry at all.
  auto past = Call("PUT", path, R"({"expire_days":)" + std::to_string(kMin) + "}");
  ASSERT_EQ(past.status, 200) << past.body;
  roundTrip(past, 1);
  // The stored expiry is now in year 1. Reaching 9999 again shows that the days are added to the
  // current time and not to that date.
  auto future = Call("PUT", path, R"({"expire_days":)" + std::to_string(kMax) + "}");
  ASSERT_EQ(future.status, 200) << future.body;
  roundTrip(future, 9999);

  // Spans that stay inside the readable years are not touched.
  const auto before = base::Time::Now();
  // 2900000 days are a little under 7940 years, which from today ends shortly before year 9999, so
  // the exact day is expected and not a clamped one.
  auto far = Call("PUT", path, R"({"expire_days":2900000})");
  const auto after = base::Time::Now();
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_TRUE(Within(TimeOf(far.Object().at("expire_at")), before.AddDays(2900000), after.AddDays(2900000)));
  roundTrip(far, year(before.AddDays(2900000)));
}

}  // namespace
}  // namespace apitest
