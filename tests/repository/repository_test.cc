// The repositories on both databases: every case runs on a SQLite file and on a
// fresh database of the test PostgreSQL server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/schema.h"
#include "models/models.h"
#include "repository/repository.h"
#include "support.h"

namespace {

using repository::Repositories;

// The fixture gives each case a newly opened and migrated database of the dialect under test, with
// the repositories built on top of it. Cases act through `repos_` and go to `db_` directly where
// they need a stored value the repositories hide, such as a soft-deleted row. Create and Update
// write back into the record they are given, so cases read generated ids, defaults and stored
// values from that record and then compare them with a separate lookup. Where the databases
// differ, in foreign keys, error texts or sequences, the expectation branches on `pg()`.
class Repo : public ::testing::TestWithParam<db::Dialect> {
 protected:
  // The order matters: the tables must exist before a repository is used. A failed assertion here
  // ends the set-up, and the test framework then skips the case body, so no case runs with a null
  // `repos_`. Because the database starts empty each time, cases may rely on exact ids and row
  // counts.
  void SetUp() override {
    std::string dsn;
    if (GetParam() == db::Dialect::kPostgres) {
      QV_REQUIRE_PG();
      dsn = qvtest::FreshPgDatabase();
    } else {
      dsn = dir_.file("test.db");
    }
    auto opened = db::Database::Open(GetParam(), dsn);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    auto m = db::Migrate(*db_);
    ASSERT_TRUE(m.ok()) << m.error().text();
    repos_ = std::make_unique<Repositories>(repository::NewRepositories(db_));
  }

  bool pg() const { return GetParam() == db::Dialect::kPostgres; }

  // Returns the record as Create left it, with ID, Status and timestamps filled in. The check is
  // an EXPECT because the ASSERT macros return void and cannot be used in a function that returns
  // a value; after a failed insert the caller still gets a record.
  models::User NewUser(const std::string& name) {
    models::User u;
    u.Username = name;
    u.PasswordHash = "$2a$10$hash";
    auto s = repos_->User.Create(u);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return u;
  }

  // With the default empty status the insert fills in "offline", so a case that needs an online
  // node must pass the word itself. The status is stored as given, in any letter case.
  models::Node NewNode(const std::string& nodeID, const std::string& status = "") {
    models::Node n;
    n.NodeID = nodeID;
    n.Name = "n-" + nodeID;
    n.Host = "127.0.0.1";
    n.Status = status;
    auto s = repos_->Node.Create(n);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return n;
  }

  // Members are destroyed in reverse order, so the repositories and the database handle go before
  // the directory that holds the SQLite file. Keep this one first.
  qvtest::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<Repositories> repos_;
};

// Becomes the last part of the test name, as in `Both/Repo.NodeDefaultsOnInsert/SQLite`, which
// makes it possible to filter on one database. The framework accepts only letters, digits and
// underscores here.
std::string Name(const ::testing::TestParamInfo<db::Dialect>& p) {
  return p.param == db::Dialect::kPostgres ? "Postgres" : "SQLite";
}

INSTANTIATE_TEST_SUITE_P(Both, Repo, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), Name);

TEST_P(Repo, UserListPagingWithSoftDeletion) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(NewUser("user" + std::to_string(i)).ID);
  // With 25 users, offset 20 and limit 10 leave 5 rows. A limit of -1 means no limit, so offset 10
  // gives 15. A limit of 0 is a real limit and gives an empty page, and a negative offset counts
  // as 0, so -5 with limit 3 gives the first 3.
  struct Case {
    int64_t offset, limit;
    size_t want;
  } cases[] = {{0, 10, 10}, {20, 10, 5}, {0, -1, 25}, {10, -1, 15}, {0, 0, 0}, {-5, 3, 3}};
  for (const auto& c : cases) {
    auto page = repos_->User.List(c.offset, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(page->first.size(), c.want) << c.offset << "/" << c.limit;
    // The second value is the total over all pages, so it stays 25 even for the empty page.
    EXPECT_EQ(page->second, 25);
  }
  ASSERT_TRUE(repos_->User.Delete(ids[0]).ok());
  ASSERT_TRUE(repos_->User.Delete(ids[0]).ok()) << "a second delete succeeds";
  auto page = repos_->User.List(0, -1);
  ASSERT_TRUE(page.ok());
  // Both the total and the page leave out the soft-deleted row; counting it would give 25 beside
  // 24 listed users.
  EXPECT_EQ(page->second, 24);
  EXPECT_EQ(page->first.size(), 24u);
  for (const auto& u : page->first) EXPECT_NE(u.ID, ids[0]);
  EXPECT_TRUE(repos_->User.FindByID(ids[0]).error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->User.FindByUsername("user0").error().Is(db::ErrNotFound));
  // The name stays taken by the deleted row.
  models::User again;
  again.Username = "user0";
  again.PasswordHash = "x";
  auto s = repos_->User.Create(again);
  ASSERT_FALSE(s.ok());
  // Each database words a unique violation in its own way, so the expected fragment follows the
  // dialect.
  EXPECT_NE(s.error().text().find(pg() ? "duplicate key" : "UNIQUE constraint failed"), std::string::npos)
      << s.error().text();
}

TEST_P(Repo, UserCreateDefaultsAndCaseSensitiveLookup) {
  models::User u = NewUser("Alice");
  EXPECT_NE(u.ID, 0u);
  EXPECT_EQ(u.Status, "active");
  EXPECT_FALSE(u.CreatedAt.IsZero());
  // One instant must serve both columns on insert; reading the clock twice could make them differ.
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt);
  auto found = repos_->User.FindByUsername("Alice");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Status, "active");
  EXPECT_FALSE(found->ExpireAt.has_value());
  EXPECT_FALSE(found->NodeGroupID.has_value());
  // The lookup must match letter case exactly on both databases.
  EXPECT_TRUE(repos_->User.FindByUsername("alice").error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->User.FindByID(987654).error().Is(db::ErrNotFound));
}

// Inserts take the status defaults from the schema; the rest of the service
// compares statuses with the named words, so the two must agree.
TEST(RepoDefaults, SchemaStatusDefaultsAreTheNamedStatusWords) {
  // The lookup returns a pointer, and the ASSERT checks below stop the test before a missing
  // column is dereferenced.
  const db::ColumnDef* user = db::FindColumn("users", "status");
  const db::ColumnDef* node = db::FindColumn("nodes", "status");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(db::DefaultValue(*user), models::kUserActive);
  EXPECT_EQ(db::DefaultValue(*node), models::kNodeOffline);
}

// Without a column list, Update writes the whole record, unlike the calls with a list in the
// stale-update cases further down.
TEST_P(Repo, UserUpdateWritesEveryColumnAndRefreshesUpdatedAt) {
  models::User u = NewUser("bob");
  const base::Time created = u.CreatedAt;
  u.Status = "disabled";
  u.TrafficQuota = 0;
  u.ExpireAt = base::Time::Now().AddDays(3);
  ASSERT_TRUE(repos_->User.Update(u).ok());
  auto back = repos_->User.FindByID(u.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Status, "disabled");
  ASSERT_TRUE(back->ExpireAt.has_value());
  // Not strictly greater, since the insert and the update can fall on the same clock tick.
  EXPECT_GE(back->UpdatedAt, created);
  // Compared in whole seconds because the stored time can carry less precision than the one in
  // memory.
  EXPECT_EQ(back->CreatedAt.unix_seconds(), created.unix_seconds());
}

// Fields left at zero or empty get their defaults on insert, and the record passed in receives
// them too. The second lookup shows that the row holds the same values.
TEST_P(Repo, NodeDefaultsOnInsert) {
  models::Node n = NewNode("n1");
  EXPECT_EQ(n.Port, 1080);
  EXPECT_EQ(n.Weight, 100);
  EXPECT_EQ(n.MaxConnections, 1000);
  EXPECT_EQ(n.Status, "offline");
  EXPECT_EQ(n.WARPStatus, "disconnected");
  auto back = repos_->Node.FindByID(n.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Port, 1080);
  EXPECT_EQ(back->Weight, 100);
  EXPECT_FALSE(back->LastHeartbeat.has_value());
  models::Node neg;
  neg.NodeID = "neg";
  neg.Name = "neg";
  neg.Host = "h";
  // Only zero counts as unset. A negative port is a given value and is stored unchanged, not
  // replaced by 1080.
  neg.Port = -5;
  ASSERT_TRUE(repos_->Node.Create(neg).ok());
  EXPECT_EQ(repos_->Node.FindByID(neg.ID)->Port, -5);
  // The text node id is unique, so a second "n1" is refused even though the name and host differ.
  models::Node dup;
  dup.NodeID = "n1";
  dup.Name = "x";
  dup.Host = "y";
  EXPECT_FALSE(repos_->Node.Create(dup).ok());
}

TEST_P(Repo, NodeUpdatesByTextNodeID) {
  models::Node n = NewNode("n1");
  // UpdateStatus also stamps the heartbeat: a new node has none, and the check below finds one
  // although no other call here sets it.
  ASSERT_TRUE(repos_->Node.UpdateStatus("n1", "online", "connected").ok());
  ASSERT_TRUE(repos_->Node.UpdateIP("n1", "1.2.3.4", "JP").ok());
  ASSERT_TRUE(repos_->Node.UpdateConnections("n1", 7).ok());
  auto back = repos_->Node.FindByNodeID("n1");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Status, "online");
  EXPECT_EQ(back->WARPStatus, "connected");
  EXPECT_TRUE(back->LastHeartbeat.has_value());
  EXPECT_EQ(back->CurrentIP, "1.2.3.4");
  EXPECT_EQ(back->IPRegion, "JP");
  EXPECT_EQ(back->CurrentConnections, 7);
  ASSERT_TRUE(repos_->Node.UpdateIP("n1", "5.6.7.8", "").ok());
  EXPECT_EQ(repos_->Node.FindByNodeID("n1")->IPRegion, "") << "an empty region empties the column";
  // Unknown node ids: no error, nothing changed.
  EXPECT_TRUE(repos_->Node.UpdateStatus("nope", "offline", "disconnected").ok());
  EXPECT_TRUE(repos_->Node.UpdateIP("nope", "9.9.9.9", "X").ok());
  EXPECT_TRUE(repos_->Node.UpdateConnections("nope", 1).ok());
  back = repos_->Node.FindByNodeID("n1");
  EXPECT_EQ(back->Status, "online");
  EXPECT_EQ(back->CurrentIP, "5.6.7.8");
  EXPECT_TRUE(repos_->Node.FindByNodeID("nope").error().Is(db::ErrNotFound));
}

TEST_P(Repo, ListOnlineCarriesEachNodesOwnUnlockStatuses) {
  models::Node a = NewNode("a", "online");
  // The capital letter is deliberate: the online filter compares exactly, so this node is left out
  // although it has an unlock row. That leaves a and c, and b's row must not turn up under either
  // of them.
  models::Node b = NewNode("b", "Online");
  models::Node c = NewNode("c", "online");
  NewNode("d", "offline");
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(a.ID, "netflix", true, "US").ok());
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(a.ID, "disney", false, "").ok());
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(b.ID, "netflix", true, "JP").ok());
  auto online = repos_->Node.ListOnline();
  ASSERT_TRUE(online.ok()) << online.error().text();
  ASSERT_EQ(online->size(), 2u);
  for (const auto& n : *online) {
    EXPECT_EQ(n.Status, "online");
    for (const auto& s : n.UnlockStatuses) EXPECT_EQ(s.NodeID, n.ID);
    // Node a has two rows and c has none, so a join that drops nodes without unlock rows, or
    // repeats a once per row, would fail the size checks.
    EXPECT_EQ(n.UnlockStatuses.size(), n.ID == a.ID ? 2u : 0u);
    EXPECT_TRUE(n.ID == a.ID || n.ID == c.ID);
  }
  auto all = repos_->Node.List();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
  // Over all four nodes the sum is 2 + 1 + 0 + 0 = 3, so the full list also carries the row of b
  // that the online list left out.
  size_t statuses = 0;
  for (const auto& n : *all) statuses += n.UnlockStatuses.size();
  EXPECT_EQ(statuses, 3u);
}

// Node and service together identify the row. The second call changes it in place, which the
// unchanged ID shows; a delete followed by an insert would give a new one.
TEST_P(Repo, UpsertKeepsOneRowWithTheSecondValues) {
  models::Node a = NewNode("a");
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(a.ID, "netflix", true, "US").ok());
  auto first = repos_->Node.FindByID(a.ID);
  ASSERT_EQ(first->UnlockStatuses.size(), 1u);
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(a.ID, "netflix", false, "JP").ok());
  auto second = repos_->Node.FindByID(a.ID);
  ASSERT_EQ(second->UnlockStatuses.size(), 1u);
  const auto& s = second->UnlockStatuses[0];
  EXPECT_EQ(s.ID, first->UnlockStatuses[0].ID);
  EXPECT_FALSE(s.Unlocked);
  EXPECT_EQ(s.Region, "JP");
  EXPECT_GE(s.DetectedAt, first->UnlockStatuses[0].DetectedAt);
}

// No group 5 and no node 424242 exist, so PostgreSQL refuses these rows while SQLite stores them.
// Each expectation is therefore `!pg()`, and code above the repositories cannot count on the
// database to reject a dangling reference.
TEST_P(Repo, ForeignKeysOnlyOnPostgres) {
  models::User u;
  u.Username = "grouped";
  u.PasswordHash = "x";
  u.NodeGroupID = 5;
  EXPECT_EQ(repos_->User.Create(u).ok(), !pg());
  models::Node n;
  n.NodeID = "grouped";
  n.Name = "x";
  n.Host = "h";
  n.NodeGroupID = 5;
  EXPECT_EQ(repos_->Node.Create(n).ok(), !pg());
  EXPECT_EQ(repos_->UnlockStatus.Upsert(424242, "netflix", true, "").ok(), !pg());
  models::Node a = NewNode("with-unlocks");
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(a.ID, "netflix", true, "").ok());
  auto del = repos_->Node.Delete(a.ID);
  EXPECT_EQ(del.ok(), !pg()) << "a node with unlock rows cannot be deleted where the key is enforced";
  if (pg()) {
    // The constraint name shows that the unlock rows blocked the delete and not some other
    // failure.
    EXPECT_NE(del.error().text().find("fk_nodes_unlock_statuses"), std::string::npos) << del.error().text();
  }
  // Deleting an id that has no row succeeds on both databases.
  EXPECT_TRUE(repos_->Node.Delete(999999).ok());
}

TEST_P(Repo, IPChangeLogStoresSuccessAsGiven) {
  // False is the value at risk, because it looks like an unset field and a column default could
  // replace it. No node with id 1 exists, yet the insert must succeed on PostgreSQL too, so the
  // log does not depend on its node being there.
  for (bool success : {false, true}) {
    models::IPChangeLog l;
    l.NodeID = 1;
    l.OldIP = "1.1.1.1";
    l.NewIP = "2.2.2.2";
    l.Success = success;
    ASSERT_TRUE(repos_->IPChangeLog.Create(l).ok());
    auto row = db_->QueryOne("SELECT success FROM ip_change_logs WHERE id = ?", {l.ID});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Bool(0), success);
  }
}

TEST_P(Repo, RuleDefaultsAndUpdateOfAMissingRowInsertsNothing) {
  models::IPRefreshRule absent;
  // A plain bool cannot tell false from not given, so the caller says which it is. With
  // `enabledGiven` false the default true is applied and written back into the record.
  ASSERT_TRUE(repos_->IPRefreshRule.Create(absent, /*enabledGiven=*/false).ok());
  EXPECT_TRUE(absent.Enabled);
  EXPECT_EQ(absent.Cooldown, 300);
  models::IPRefreshRule off;
  off.Enabled = false;
  // Here false was given and is kept. The flag covers only Enabled: Cooldown is still zero and
  // still becomes 300.
  ASSERT_TRUE(repos_->IPRefreshRule.Create(off, true).ok());
  auto back = repos_->IPRefreshRule.FindByID(off.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->Enabled);
  EXPECT_EQ(back->Cooldown, 300);
  EXPECT_FALSE(back->NodeGroupID.has_value());

  models::IPRefreshRule changed = *back;
  changed.Cooldown = 0;
  ASSERT_TRUE(repos_->IPRefreshRule.Update(changed).ok());
  EXPECT_EQ(repos_->IPRefreshRule.FindByID(off.ID)->Cooldown, 0) << "no default on update";

  // An update under an id that has no row fails and creates nothing.
  models::IPRefreshRule moved = *back;
  moved.ID = 77;
  moved.TriggerType = "time";
  EXPECT_TRUE(repos_->IPRefreshRule.Update(moved).error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->IPRefreshRule.Update(moved, {"trigger_type"}).error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->IPRefreshRule.FindByID(77).error().Is(db::ErrNotFound));
  // Only the two rules created above remain; an update that fell back to an insert would make it
  // three.
  EXPECT_EQ(repos_->IPRefreshRule.List()->size(), 2u);
  ASSERT_TRUE(repos_->IPRefreshRule.Delete(77).ok());
}

// The races of an update that reads a row, works (bcrypt) and writes, made
// deterministic: the read, then the other writer, then the stale write.
TEST_P(Repo, StaleUserUpdateNeitherResurrectsNorUndoesADisable) {
  // A password change racing a deletion: the user stays deleted.
  models::User gone = NewUser("gone");
  // Copied before the delete, so this record still looks live. Update must check the stored row
  // and not trust the record.
  models::User stale = *repos_->User.FindByID(gone.ID);
  ASSERT_TRUE(repos_->User.Delete(gone.ID).ok());
  stale.PasswordHash = "$2a$10$new";
  EXPECT_TRUE(repos_->User.Update(stale, {"password_hash"}).error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->User.Update(stale).error().Is(db::ErrNotFound)) << "nor a whole-record write";
  EXPECT_TRUE(repos_->User.FindByUsername("gone").error().Is(db::ErrNotFound));
  // Read with plain SQL because the repository no longer returns this row. The old hash shows that
  // neither refused write reached it.
  auto raw = db_->QueryOne("SELECT deleted_at IS NOT NULL, password_hash FROM users WHERE id = ?", {gone.ID});
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->Bool(0));
  EXPECT_EQ(raw->Text(1), "$2a$10$hash");
  EXPECT_EQ(db_->QueryOne("SELECT count(*) FROM users")->Int(0), 1) << "nothing inserted";

  // A password change racing a disable: the user stays disabled, with the new password.
  models::User bob = NewUser("bob");
  stale = *repos_->User.FindByID(bob.ID);
  // Two copies of the same row, each written with only its own column. If the later write stored
  // the whole record, the old "active" in `stale` would undo the disable.
  models::User admin = *repos_->User.FindByID(bob.ID);
  admin.Status = "disabled";
  ASSERT_TRUE(repos_->User.Update(admin, {"status"}).ok());
  stale.PasswordHash = "$2a$10$new";
  ASSERT_TRUE(repos_->User.Update(stale, {"password_hash"}).ok());
  EXPECT_EQ(stale.Status, "disabled") << "the record is the row as stored";
  EXPECT_GE(stale.UpdatedAt, admin.UpdatedAt);
  auto now = repos_->User.FindByID(bob.ID);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Status, "disabled");
  EXPECT_EQ(now->PasswordHash, "$2a$10$new");
  EXPECT_EQ(now->CreatedAt.unix_seconds(), bob.CreatedAt.unix_seconds());
}

TEST_P(Repo, StaleNodeUpdateKeepsTheAgentsStatusAndNeverRecreates) {
  models::Node n = NewNode("n1");
  ASSERT_TRUE(repos_->Node.UpdateStatus("n1", "online", "connected").ok());
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(n.ID, "netflix", true, "US").ok());
  models::Node stale = *repos_->Node.FindByID(n.ID);
  // The agent's offline heartbeat lands between the PUT's read and its write.
  ASSERT_TRUE(repos_->Node.UpdateStatus("n1", "offline", "disconnected").ok());
  ASSERT_TRUE(repos_->Node.UpdateConnections("n1", 7).ok());
  stale.Name = "renamed";
  ASSERT_TRUE(repos_->Node.Update(stale, {"name"}).ok());
  // After the write the record holds the stored row, so the status and connection count set by the
  // agent replace the stale values.
  EXPECT_EQ(stale.Status, "offline");
  EXPECT_EQ(stale.CurrentConnections, 7);
  EXPECT_EQ(stale.UnlockStatuses.size(), 1u) << "the caller's unlock statuses stay";
  auto now = repos_->Node.FindByID(n.ID);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Name, "renamed");
  EXPECT_EQ(now->Status, "offline");
  EXPECT_EQ(now->WARPStatus, "disconnected");
  EXPECT_EQ(now->CurrentConnections, 7);
  EXPECT_TRUE(repos_->Node.ListOnline()->empty());

  // A PUT racing a DELETE of the node: nothing comes back.
  ASSERT_TRUE(db_->Exec("DELETE FROM unlock_statuses").ok());  // PostgreSQL's foreign key
  ASSERT_TRUE(repos_->Node.Delete(n.ID).ok());
  EXPECT_TRUE(repos_->Node.Update(stale, {"name"}).error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->Node.Update(stale).error().Is(db::ErrNotFound));
  EXPECT_TRUE(repos_->Node.List()->empty());
}

// An explicit id moves the PostgreSQL sequence forward only: ids are never
// handed out twice.
TEST_P(Repo, ExplicitIDsMoveTheSequenceForwardOnly) {
  // An id of 0 asks the database to assign one; any other value is used as given. The returned id
  // is the one Create wrote back.
  auto create = [&](uint64_t id) {
    models::IPRefreshRule r;
    r.ID = id;
    r.TriggerType = "t";
    auto s = repos_->IPRefreshRule.Create(r, false);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return r.ID;
  };
  for (int i = 0; i < 3; ++i) create(0);  // ids 1, 2, 3
  // Deletes the highest id on purpose: the largest stored id is now 2 while the sequence has
  // already handed out 3.
  ASSERT_TRUE(repos_->IPRefreshRule.Delete(3).ok());
  // Below the sequence: filling a gap does not move it back.
  EXPECT_EQ(create(3), 3u);
  EXPECT_EQ(create(0), 4u);
  // Above it: later ids follow the explicit one.
  EXPECT_EQ(create(50), 50u);
  EXPECT_EQ(create(0), 51u);
  // 20 is below the last id 51, so it is stored without touching the sequence and the next
  // generated id is 52. Setting the sequence to 20 would lead it back into ids already used, such
  // as 50.
  EXPECT_EQ(create(20), 20u);
  EXPECT_EQ(create(0), 52u);
}

TEST_P(Repo, ExplicitIDBesideAnOpenTransactionsIDCausesNoCollision) {
  if (!pg()) GTEST_SKIP() << "SQLite has one writer at a time; its AUTOINCREMENT never goes back";
  models::IPRefreshRule first;
  ASSERT_TRUE(repos_->IPRefreshRule.Create(first, false).ok());  // 1
  models::IPRefreshRule second;
  ASSERT_TRUE(repos_->IPRefreshRule.Create(second, false).ok());  // 2
  ASSERT_TRUE(repos_->IPRefreshRule.Delete(2).ok());
  // The callback keeps one connection inside an open transaction, while the Create in it goes
  // through the repositories and not through `c`, so it cannot see the uncommitted row.
  base::Status st = db_->WithConn([&](db::Conn& c) -> base::Status {
    // A create in an open transaction holds id 3, invisible to everyone else.
    QV_RETURN_IF_ERROR(c.Exec("BEGIN"));
    QV_ASSIGN_OR_RETURN(const uint64_t held,
                        c.Insert("INSERT INTO ip_refresh_rules (trigger_type) VALUES ('held')"));
    EXPECT_EQ(held, 3u);
    // Meanwhile a rule with an explicit id fills the gap below it.
    models::IPRefreshRule explicitID;
    // The largest id visible to this insert is 2. Setting the sequence from that would make 3 the
    // next id, which collides with the held row once it is committed.
    explicitID.ID = 2;
    QV_RETURN_IF_ERROR(repos_->IPRefreshRule.Create(explicitID, false));
    return c.Exec("COMMIT").ok() ? base::Status{} : base::Error::New("commit failed");
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::set<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    models::IPRefreshRule r;
    auto s = repos_->IPRefreshRule.Create(r, false);
    ASSERT_TRUE(s.ok()) << "create " << i << ": " << s.error().text();
    ids.insert(r.ID);
  }
  // Ids 1, 2 and 3 are taken, so the five creates must get 4 to 8, which makes eight rows in all.
  EXPECT_EQ(*ids.begin(), 4u);
  EXPECT_EQ(repos_->IPRefreshRule.List()->size(), 8u);
}

TEST_P(Repo, ManyThreadsLoseNoWrite) {
  constexpr int kThreads = 8, kEach = 25;
  // Failures are counted and not asserted, because an ASSERT inside the lambda would leave only
  // that thread's function. The counter is atomic since all threads add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        models::User u;
        // Thread and loop number make each name unique, so no insert can fail on a duplicate and
        // any failure comes from concurrent access, such as a lock error that was not waited out.
        u.Username = "t" + std::to_string(t) + "_" + std::to_string(i);
        u.PasswordHash = "x";
        if (!repos_->User.Create(u).ok()) ++failures;
        models::Node n;
        n.NodeID = u.Username;
        n.Name = "n";
        n.Host = "h";
        if (!repos_->Node.Create(n).ok()) ++failures;
        if (!repos_->Node.UpdateConnections(n.NodeID, i).ok()) ++failures;
        if (!repos_->Node.ListOnline().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 rounds each give 200 users and 200 nodes; fewer would mean a write reported
  // as successful was lost.
  EXPECT_EQ(repos_->User.List(0, -1)->second, kThreads * kEach);
  EXPECT_EQ(repos_->Node.List()->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_P(Repo, InstallStatusFirstRowWins) {
  // An empty table gives an error, not a blank record.
  EXPECT_FALSE(repository::FirstInstallStatus(*db_).ok());
  models::InstallStatus a;
  a.Installed = true;
  a.AdminUser = "root";
  ASSERT_TRUE(repository::CreateInstallStatus(*db_, a).ok());
  models::InstallStatus b;
  b.AdminUser = "second";
  // A second row is accepted, so uniqueness is not enforced on insert; the read decides by
  // returning the first one.
  ASSERT_TRUE(repository::CreateInstallStatus(*db_, b).ok());
  auto first = repository::FirstInstallStatus(*db_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->AdminUser, "root");
  // Neither this nor DbType was set above, so both values are insert defaults.
  EXPECT_EQ(first->PlatformName, "Quorvel");
  EXPECT_EQ(first->DbType, "sqlite");
  EXPECT_TRUE(first->Installed);
}

}  // namespace

namespace {

// The fixed figures are ones a lossy column would alter: 0.001 has no exact binary form, so
// storing it in single precision would fail the double comparison in the test below.
models::NodeStats Figures(const std::string& nodeID, int64_t connections, double cpu, base::Time at) {
  models::NodeStats s;
  s.NodeID = nodeID;
  s.Connections = connections;
  s.CPUUsage = cpu;
  s.MemoryUsage = 0.625;
  s.NetworkInMbps = 12.5;
  s.NetworkOutMbps = 1e-3;
  s.LastUpdate = at;
  return s;
}

// One row per node id, the second write's figures winning; nothing for a node id
// that no node has (the agent endpoints answer anyone).
TEST_P(Repo, NodeStatsUpsertKeepsOneRowPerExistingNode) {
  NewNode("n1");
  NewNode("n2");
  const base::Time t1 = base::Time::Now().Add(-std::chrono::seconds(5));
  const base::Time t2 = base::Time::Now();
  auto first = repos_->NodeStats.Upsert(Figures("n1", 3, 0.25, t1));
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The inner value tells whether a row was written. An unknown node is no error: the call
  // succeeds and holds false, so a caller must check both levels.
  EXPECT_TRUE(*first);
  auto second = repos_->NodeStats.Upsert(Figures("n1", 7, 0.875, t2));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(*second);
  ASSERT_TRUE(repos_->NodeStats.Upsert(Figures("n2", 0, 0, t1)).ok());
  auto ghost = repos_->NodeStats.Upsert(Figures("ghost", 1, 1, t1));
  ASSERT_TRUE(ghost.ok()) << ghost.error().text();
  EXPECT_FALSE(*ghost);

  auto all = repos_->NodeStats.List();
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  for (const auto& s : *all) {
    // The order of the list is not relied on; the row is found by its node id.
    if (s.NodeID != "n1") continue;
    EXPECT_EQ(s.Connections, 7);
    EXPECT_DOUBLE_EQ(s.CPUUsage, 0.875);
    EXPECT_DOUBLE_EQ(s.MemoryUsage, 0.625);
    EXPECT_DOUBLE_EQ(s.NetworkInMbps, 12.5);
    EXPECT_DOUBLE_EQ(s.NetworkOutMbps, 1e-3);
    // PostgreSQL keeps microseconds.
    EXPECT_LT(std::abs(std::chrono::duration_cast<std::chrono::microseconds>(s.LastUpdate.Since(t2)).count()),
              1);
  }
}

// "offline" only for an online node not heard from since the given time; a
// missing heartbeat counts as silent. Times are compared as instants on SQLite
// too, where they are stored as text.
TEST_P(Repo, SetOfflineIfSilentSparesNodesHeardFromSince) {
  NewNode("never", "online");
  NewNode("old", "online");
  NewNode("fresh", "online");
  NewNode("down", "offline");
  ASSERT_TRUE(repos_->Node.UpdateStatus("old", "online", "disconnected").ok());
  // The pauses on both sides put `between` clearly after the heartbeat of "old" and before that of
  // "fresh", even on a coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const base::Time between = base::Time::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(repos_->Node.UpdateStatus("fresh", "online", "disconnected").ok());

  if (!pg()) {
    // Written by an instance in another zone: an hour after `between`, as a text
    // that sorts before it.
    NewNode("west", "online");
    // The instant is one hour after `between`, shifted back five hours so that its UTC fields read
    // as local time at -05:00. If `between` is 12:00 UTC, the instant is 13:00 UTC and the text
    // reads 08:00:00-05:00.
    const time_t later = static_cast<time_t>(between.unix_seconds() + 3600 - 5 * 3600);
    std::tm tm{};
    gmtime_r(&later, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S-05:00", &tm);
    ASSERT_TRUE(
        db_->Exec("UPDATE nodes SET last_heartbeat = ? WHERE node_id = 'west'", {std::string(text)}).ok());
    // Comparing texts would place 08:00 before 12:00 and set the node offline, though it was heard
    // from an hour after the limit.
    auto changed = repos_->Node.SetOfflineIfSilent("west", between);
    ASSERT_TRUE(changed.ok()) << changed.error().text();
    EXPECT_FALSE(*changed) << text;
  }

  // "never" has no heartbeat and "old" has an early one, so both change. "down" is already
  // offline, so nothing changes and the result is false. "nobody" has no row, which is also false
  // and not an error; its null status skips the lookup.
  struct Case {
    const char* node;
    bool changed;
    const char* status;
  } cases[] = {
      {"never", true, "offline"}, {"old", true, "offline"},   {"fresh", false, "online"},
      {"down", false, "offline"}, {"nobody", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto changed = repos_->Node.SetOfflineIfSilent(c.node, between);
    ASSERT_TRUE(changed.ok()) << changed.error().text();
    EXPECT_EQ(*changed, c.changed);
    if (c.status == nullptr) continue;
    auto n = repos_->Node.FindByNodeID(c.node);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->Status, c.status);
  }
}

}  // namespace
