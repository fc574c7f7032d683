// The copies of rows that the SOCKS5 front reads instead of the database (the
// online nodes of a selection, the user rows of a login): a write made through
// this process counts at the next read, one made by another instance on the
// same database within a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "cmd/scheduler/glue.h"
#include "fixture.h"
#include "scheduler/scheduler.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;

// Another instance's change counts within a second; the margin is for a loaded machine.
constexpr auto kOtherInstance = 1500ms;
// Longer than any test: what a copy with this limit shows came from a write it was told.
constexpr auto kNever = std::chrono::hours(1);

// Polls every 20 ms and tests pred before looking at the clock, so pred runs at least once even
// with a zero limit, and once more after a sleep that crossed the deadline. pred may have side
// effects: the callers below use it to make the very read that refreshes the copy.
template <class F>
bool Within(std::chrono::milliseconds limit, F pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What a selection reads of a node, comparable as a whole.
std::string Shape(const models::Node& n) {
  // The sorted set makes the order in which unlock rows arrive irrelevant, since a row added in
  // memory may sit elsewhere than in a database read. Only service and verdict enter the text, for
  // example "netflix+" or "disney-"; the region of an unlock is not compared.
  std::set<std::string> unlocks;
  for (const auto& u : n.UnlockStatuses) unlocks.insert(u.Service + (u.Unlocked ? "+" : "-"));
  std::string s = std::to_string(n.ID) + " " + n.NodeID + " " + n.Host + ":" + std::to_string(n.Port) + " " +
                  n.Status + " " + n.Country + "/" + n.Region + " w" + std::to_string(n.Weight) + " c" +
                  std::to_string(n.CurrentConnections) + "/" + std::to_string(n.MaxConnections) + " g" +
                  (n.NodeGroupID ? std::to_string(*n.NodeGroupID) : "-") + " ip" + n.CurrentIP;
  for (const auto& u : unlocks) s += " " + u;
  return s;
}

// Keeps the order of the list, so comparing two results also compares how the nodes are sorted.
std::vector<std::string> Shapes(const scheduler::NodeList& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(Shape(*n));
  return out;
}

// Each test makes its own copy over repos_ and changes rows in one of three ways: over HTTP,
// through repos_, or through a second instance. Held shows what the copy answers without reading,
// and Read lets it load first, so the difference between the two tells whether a write was applied
// in memory or made the copy stale.
class Freshness : public BothFixture {
 protected:
  struct Instance {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<repository::Repositories> repos;
  };
  // Opens its own handle on the fixture's database, so writes through these repositories reach the
  // copies under test only by way of the database. The failure check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  Instance Second() {
    auto opened = db::Database::Open(dialect(), dsn_);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    Instance i;
    i.db = *opened;
    i.repos = std::make_shared<repository::Repositories>(repository::NewRepositories(i.db));
    return i;
  }
  // Goes through the agent route of the running server, without credentials, so the write takes
  // the same path as a real agent's. A failed ASSERT here leaves only this helper; the calling
  // test carries on.
  void Heartbeat(const std::string& nodeID, bool online, int64_t connections = 0) {
    auto r = Open("POST", "/api/v1/agent/heartbeat",
                  R"({"node_id":")" + nodeID + R"(","online":)" + (online ? "true" : "false") +
                      R"(,"connections":)" + std::to_string(connections) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void Unlock(const std::string& nodeID, const std::string& service, bool unlocked) {
    auto r = Open("POST", "/api/v1/agent/unlock/report",
                  R"({"node_id":")" + nodeID + R"(","unlocks":{")" + service + R"(":{"unlocked":)" +
                      (unlocked ? "true" : "false") + R"(,"region":"US"}}})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Returns the numeric row id, which the management routes take, not the node_id text; 0 means
  // the creation failed. The node starts offline and needs a Heartbeat before it appears in a
  // selection.
  uint64_t CreateNode(const std::string& nodeID) {
    auto r =
        Call("POST", "/api/v1/nodes", R"({"node_id":")" + nodeID + R"(","name":"x","host":"127.0.0.1"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.Object().at("id").to_number<uint64_t>() : 0;
  }
  // The ids in the copy, when it answers from memory; "stale" when it would read first.
  static std::string Held(cmd::SchedulerNodeRepository& nodes) {
    // Null means the copy cannot answer without the database. An empty list is a valid answer and
    // gives "", which is why the two cases need different results.
    auto list = nodes.OnlineIfFresh();
    if (!list) return "stale";
    std::string ids;
    for (const auto& n : *list) ids += (ids.empty() ? "" : " ") + n->NodeID;
    return ids;
  }
  static std::string Read(cmd::SchedulerNodeRepository& nodes) {
    // Online may load from the database; the result is then taken from Held, so this also checks
    // that the copy counts as fresh right after the call.
    auto list = nodes.Online();
    EXPECT_TRUE(list.ok()) << list.error().text();
    return Held(nodes);
  }
};
INSTANTIATE_TEST_SUITE_P(Both, Freshness, kBothDialects, DialectName);

TEST_P(Freshness, NodeWritesOfThisProcessCountAtTheNextSelection) {
  // The one-hour limit keeps age out of play: each "stale" below comes from a first use or a
  // write, not from time passing.
  auto nodes = cmd::NewSchedulerNodeRepository(repos_->Node, kNever);
  const uint64_t a = CreateNode("a");
  Heartbeat("a", true);
  EXPECT_EQ(Held(*nodes), "stale") << "nothing loaded yet";
  EXPECT_EQ(Read(*nodes), "a");

  // Writes the copy applies itself: it answers from memory afterwards.
  Unlock("a", "netflix", true);
  Heartbeat("a", true, 42);
  {
    auto list = nodes->OnlineIfFresh();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    const models::Node& n = *list->front();
    ASSERT_EQ(n.UnlockStatuses.size(), 1u);
    EXPECT_EQ(n.UnlockStatuses[0].Service, "netflix");
    EXPECT_TRUE(n.UnlockStatuses[0].Unlocked);
    EXPECT_EQ(n.CurrentConnections, 42);
  }
  Unlock("a", "netflix", false);
  // Checked before the next line dereferences it, and proof in itself that the second report was
  // applied without a new read.
  ASSERT_NE(nodes->OnlineIfFresh(), nullptr);
  EXPECT_FALSE(nodes->OnlineIfFresh()->front()->UnlockStatuses[0].Unlocked);

  // A node that comes online, and one changed through the API: read again.
  const uint64_t b = CreateNode("b");
  EXPECT_EQ(Held(*nodes), "a") << "a node created offline changes no selection";
  // The copy has no row for b, so this heartbeat cannot be applied to an existing entry and the
  // list has to be read again.
  Heartbeat("b", true);
  EXPECT_EQ(Held(*nodes), "stale");
  EXPECT_EQ(Read(*nodes), "a b");
  ASSERT_EQ(Call("PUT", "/api/v1/nodes/" + std::to_string(a), R"({"weight":7})").status, 200);
  EXPECT_EQ(Held(*nodes), "stale");
  ASSERT_EQ(Read(*nodes), "a b");
  EXPECT_EQ(nodes->OnlineIfFresh()->front()->Weight, 7);

  // Offline by its agent, by the health pass, by deletion.
  Heartbeat("a", false);
  // Going offline only removes an entry, so the copy still answers from memory, unlike after b
  // came online.
  EXPECT_EQ(Held(*nodes), "b");
  Heartbeat("a", true);
  EXPECT_EQ(Read(*nodes), "a b");
  // The cut-off lies one second ahead so that b's heartbeat of a moment ago already counts as too
  // old. The call goes through the copy itself, and the true result confirms that the row was
  // changed.
  auto silent = nodes->SetOfflineIfSilent("b", base::Time::Now().Add(std::chrono::seconds(1)));
  ASSERT_TRUE(silent.ok() && *silent);
  EXPECT_EQ(Held(*nodes), "a");
  Heartbeat("b", true);
  EXPECT_EQ(Read(*nodes), "a b");
  ASSERT_EQ(Call("DELETE", "/api/v1/nodes/" + std::to_string(b)).status, 200);
  // Uses Read rather than Held, so the test accepts a deletion that is applied in memory as well
  // as one that forces a new read.
  EXPECT_EQ(Read(*nodes), "a");

  // Everything it holds is what the database holds.
  auto fresh = repos_->Node.ListOnline();
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(Shape(*nodes->OnlineIfFresh()->front()), Shape(fresh->front()));
}

TEST_P(Freshness, NodeWritesOfAnotherInstanceCountWithinASecond) {
  // Built with the default age limit, unlike the tests that pass kNever, because nothing tells
  // this copy about the other instance's writes and only its age can make it read again.
  auto nodes = cmd::NewSchedulerNodeRepository(repos_->Node);
  CreateNode("a");
  Heartbeat("a", true);
  EXPECT_EQ(Read(*nodes), "a");
  Instance other = Second();
  ASSERT_TRUE(other.repos->Node.UpdateStatus("a", std::string(models::kNodeOffline), "").ok());
  // Until the copy is too old, Read keeps returning "a" and the poll goes on; the first read after
  // that gives the empty list.
  EXPECT_TRUE(Within(kOtherInstance, [&] { return Read(*nodes) == ""; }));
  ASSERT_TRUE(other.repos->Node.UpdateStatus("a", std::string(models::kNodeOnline), "").ok());
  EXPECT_TRUE(Within(kOtherInstance, [&] { return Read(*nodes) == "a"; }));
}

// A thousand online nodes with unlock statuses: the copy, and the copy after
// heartbeats, unlock reports and the health pass applied in memory, are the
// database's list; a selection over it picks what one over the database picks.
TEST_P(Freshness, ThousandNodesMatchTheDatabaseAndSelectAlike) {
  constexpr int kNodes = 1000;
  // In one transaction: a thousand commits would each wait for the disk.
  auto filled = db_->WithConn([&](db::Conn& c) -> base::Status {
    // WithConn hands over one connection for the whole lambda, which BEGIN, the inserts and COMMIT
    // must share to form one transaction.
    QV_RETURN_IF_ERROR(c.Exec("BEGIN"));
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = "n" + std::to_string(i);
      // The remainders spread the values so that filters and strategies have something to tell
      // apart. For i = 12: DE, east, weight 1 + 12 % 5 = 3 and 12 % 7 = 5 connections. This plain
      // SQL bypasses the repositories, so it has to run before the copy loads.
      QV_RETURN_IF_ERROR(
          c.Exec("INSERT INTO nodes (node_id, name, host, port, country, region, weight, max_connections, "
                 "current_connections, status) VALUES (?, ?, '127.0.0.1', ?, ?, ?, ?, 100, ?, 'online')",
                 {id, id, int64_t{10000 + i}, std::string(i % 3 == 0 ? "DE" : "US"),
                  std::string(i % 2 == 0 ? "east" : "west"), int64_t{1 + i % 5}, int64_t{i % 7}}));
      // Every fourth node gets a netflix row, 250 in all, and it is unlocked where i is also a
      // multiple of 8: n8 is unlocked, n12 is known but locked, n5 has no row.
      if (i % 4 == 0) {
        QV_RETURN_IF_ERROR(
            c.Exec("INSERT INTO unlock_statuses (node_id, service, unlocked, region, detected_at) "
                   "SELECT id, 'netflix', ?, 'US', ? FROM nodes WHERE node_id = ?",
                   {i % 8 == 0, base::Time::Now(), id}));
      }
    }
    QV_RETURN_IF_ERROR(c.Exec("COMMIT"));
    return base::Ok();
  });
  ASSERT_TRUE(filled.ok()) << filled.error().text();

  auto nodes = cmd::NewSchedulerNodeRepository(repos_->Node, kNever);
  // Takes the copy's list without letting it read, then expects the same nodes in the same order
  // as a direct query. A failed ASSERT leaves only the lambda.
  auto compare = [&] {
    auto fresh = repos_->Node.ListOnline();
    auto held = nodes->OnlineIfFresh();
    ASSERT_TRUE(fresh.ok());
    ASSERT_NE(held, nullptr) << "the copy read again instead of applying the writes";
    std::vector<std::string> want;
    for (const auto& n : *fresh) want.push_back(Shape(n));
    EXPECT_EQ(Shapes(*held), want);
  };
  ASSERT_TRUE(nodes->Online().ok());
  ASSERT_EQ(nodes->OnlineIfFresh()->size(), size_t{kNodes});
  compare();

  // These writes go through repos_, not through nodes, and the copy still has to reflect them. Of
  // the 100 nodes touched, the multiples of 30 go offline, such as n0 and n30; the others, such as
  // n10, get 110 connections against a maximum of 100 and a new address.
  for (int i = 0; i < kNodes; i += 10) {
    const std::string id = "n" + std::to_string(i);
    if (i % 30 == 0) {
      ASSERT_TRUE(repos_->Node.UpdateStatus(id, std::string(models::kNodeOffline), "disconnected").ok());
    } else {
      ASSERT_TRUE(repos_->Node.UpdateConnections(id, 100 + i).ok());  // at its limit: left out
      ASSERT_TRUE(repos_->Node.UpdateIP(id, "10.0.0." + std::to_string(i % 250), "DE").ok());
    }
  }
  // n5 had no unlock rows, so both upserts add one instead of changing one. It also becomes the
  // only node with disney, and being odd it is in the west, which gives the case asking for
  // netflix and disney in the west a node to find.
  auto one = repos_->Node.FindByNodeID("n5");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(one->ID, "netflix", true, "US").ok());
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(one->ID, "disney", true, "US").ok());
  ASSERT_TRUE(nodes->SetOfflineIfSilent("n7", base::Time::Now()).ok());
  compare();

  // The same selections over the copy and over the database.
  struct Plain : scheduler::NodeRepository {
    repository::NodeRepository repo;
    explicit Plain(repository::NodeRepository r) : repo(std::move(r)) {}
    base::Result<models::Node> FindByNodeID(const std::string& id) override { return repo.FindByNodeID(id); }
    base::Result<std::vector<models::Node>> ListOnline() override { return repo.ListOnline(); }
    // Both writes are stubs, so nothing a selector does through this side can change the database
    // while the two sides are being compared.
    base::Status UpdateConnections(const std::string&, int64_t) override { return base::Ok(); }
    base::Result<bool> SetOfflineIfSilent(const std::string&, const base::Time&) override { return false; }
  };
  // Loaded once here and shared by both selectors, so a different choice can only come from the
  // node lists and not from different statistics.
  auto stats = cmd::NewDatabaseNodeCache(repos_->NodeStats, logger_, kNever);
  ASSERT_NE(stats->AllStats(), nullptr);
  auto plain = std::make_shared<Plain>(repository::NodeRepository(db_));
  // The cases cover no filter, a country in lower case against the stored "DE", two services at
  // once, excluded nodes, and "hbo", which no node has, so that failures are compared too.
  struct Case {
    scheduler::Filter filter;
    std::vector<std::string> exclude;
  } cases[] = {
      {{}, {}},
      {{{"netflix"}, "de", "", std::nullopt, ""}, {}},
      {{{"netflix", "disney"}, "", "west", std::nullopt, ""}, {}},
      {{{}, "US", "east", std::nullopt, "n998"}, {}},
      {{{}, "", "", std::nullopt, ""}, {"n1", "n2", "n3"}},
      {{{"hbo"}, "", "", std::nullopt, ""}, {}},
  };
  for (const char* strategy : {"least_connections", "weighted_round_robin", "least_latency"}) {
    // One pair of selectors serves all cases of a strategy, so both must be asked the same
    // questions in the same order: a round robin carries its position from one selection to the
    // next.
    auto viaCopy = scheduler::NewSelector(nodes, stats, scheduler::Strategy(strategy), logger_);
    auto viaDB = scheduler::NewSelector(plain, stats, scheduler::Strategy(strategy), logger_);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(strategy) + " case " + std::to_string(i));
      // Repeated so that a rotating strategy has to agree on a sequence and not just on its first
      // pick.
      for (int round = 0; round < 3; ++round) {
        // The outer optional is empty when memory cannot answer; the result inside it may still be
        // an error, such as no matching node, and is compared as such.
        auto got = viaCopy->SelectFilteredNow(cases[i].filter, cases[i].exclude);
        ASSERT_TRUE(got.has_value()) << "answered from memory";
        auto want = viaDB->SelectFiltered({}, "", 0, cases[i].filter, cases[i].exclude);
        ASSERT_EQ(got->ok(), want.ok());
        if (want.ok()) {
          EXPECT_EQ((*got)->NodeID, want->NodeID);
        } else {
          EXPECT_EQ(got->error().text(), want.error().text());
        }
      }
    }
  }
}

TEST_P(Freshness, UserRowsTakeThisProcessWritesAtOnceAndMissesAreDropped) {
  auto rows = cmd::NewUserRows(repos_->User, nullptr, kNever);
  auto byName = rows->ByName("carol");
  ASSERT_TRUE(byName.ok());
  // An unknown name is a successful lookup with a null user, so callers must test both ok() and
  // user before using the row.
  EXPECT_EQ(byName->user, nullptr);
  ASSERT_TRUE(rows->ByNameNow("carol").has_value()) << "the miss is held";

  auto created = Call("POST", "/api/v1/users", R"({"username":"carol","password":"carol-pass"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t id = created.Object().at("id").to_number<uint64_t>();
  // Were the miss kept, carol could not be found by name until its age ran out, here an hour.
  EXPECT_FALSE(rows->ByNameNow("carol").has_value()) << "the creation dropped the miss";
  byName = rows->ByName("carol");
  ASSERT_TRUE(byName.ok() && byName->user);
  EXPECT_EQ(byName->user->ID, id);
  ASSERT_TRUE(rows->ByIDNow(id).has_value()) << "one row serves both lookups";

  const std::string path = "/api/v1/users/" + std::to_string(id);
  ASSERT_EQ(Call("PUT", path, R"({"traffic_quota":5000,"status":"disabled"})").status, 200);
  // A changed row is dropped, not patched: the copy has no answer until the next ByID reads the
  // new values.
  EXPECT_FALSE(rows->ByIDNow(id).has_value());
  auto byID = rows->ByID(id);
  ASSERT_TRUE(byID.ok() && byID->user);
  EXPECT_EQ(byID->user->TrafficQuota, 5000);
  EXPECT_EQ(byID->user->Status, "disabled");

  ASSERT_EQ(Call("DELETE", path).status, 200);
  EXPECT_FALSE(rows->ByNameNow("carol").has_value());
  byName = rows->ByName("carol");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->user, nullptr);

  // Made-up names are held up to a bound, then dropped all at once.
  cmd::UserRows small(repos_->User, nullptr, kNever, 10, 3);
  // With a bound of 3, x1 to x3 fill the space for misses. x4 does not fit, so the held ones go
  // and x4 alone is kept.
  for (const char* name : {"x1", "x2", "x3"}) ASSERT_TRUE(small.ByName(name).ok());
  EXPECT_TRUE(small.ByNameNow("x1").has_value());
  ASSERT_TRUE(small.ByName("x4").ok());
  EXPECT_FALSE(small.ByNameNow("x1").has_value());
  EXPECT_TRUE(small.ByNameNow("x4").has_value());
}

TEST_P(Freshness, UserWritesOfAnotherInstanceCountWithinASecond) {
  auto rows = cmd::NewUserRows(repos_->User);
  const uint64_t id = AddUser("erin", "erin-pass").ID;
  // Both lookups must come before the other instance writes, so that the copy holds an outdated
  // row for erin and a miss for frank.
  ASSERT_TRUE(rows->ByName("erin").ok());
  ASSERT_TRUE(rows->ByName("frank").ok());  // a miss
  Instance other = Second();
  auto row = other.repos->User.FindByID(id);
  ASSERT_TRUE(row.ok());
  row->TrafficQuota = 77;
  // The column list limits the update to the quota.
  ASSERT_TRUE(other.repos->User.Update(*row, {"traffic_quota"}).ok());
  models::User frank;
  frank.Username = "frank";
  // Not a real hash; frank is only looked up here, and his password is not checked.
  frank.PasswordHash = "x";
  frank.Status = std::string(models::kUserActive);
  ASSERT_TRUE(other.repos->User.Create(frank).ok());
  // Each poll calls ByName, which reads the row again once the held one is too old; the null test
  // guards the access to the quota.
  EXPECT_TRUE(Within(kOtherInstance, [&] {
    auto r = rows->ByName("erin");
    return r.ok() && r->user && r->user->TrafficQuota == 77;
  }));
  EXPECT_TRUE(Within(kOtherInstance, [&] {
    auto r = rows->ByName("frank");
    return r.ok() && r->user != nullptr;
  }));
}

}  // namespace
}  // namespace apitest
