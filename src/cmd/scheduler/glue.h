// The glue between the SOCKS5 front, the node scheduler and the repositories: the
// only place that knows all three.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounting/ledger.h"
#include "auth/password_checker.h"
#include "base/log.h"
#include "cmd/scheduler/session_store.h"
#include "repository/repository.h"
#include "repository/sticky.h"
#include "scheduler/scheduler.h"
#include "socks5/socks5.h"

namespace cmd {

// How old a user row or the list of online nodes that this process keeps may
// get before it is read again: the time within which a change made by another
// instance on the same database counts here.
inline constexpr std::chrono::seconds kRowMaxAge{1};

// The user rows the SOCKS5 logins and the node choice read, kept in memory at
// most `maxAge`, so that a tunnel costs no database round trip. A write made
// through this process's repositories counts at once (the rows listen to the
// repository's WriteFeed); one made elsewhere within maxAge. Names that no
// user has are kept too (a name with targeting parameters is first looked up
// whole), at most `maxMisses` of them, all dropped when that many pile up, so
// that made-up names cannot fill memory; known users at most `maxUsers`.
//
// Each row carries the ledger's stamp taken before it was read, so that the
// ledger can tell whether a flush wrote the user after the read (traffic_used
// is newer in the ledger then). Safe from any thread: the *Now lookups answer
// from memory under a short lock; the others read the database on a miss.
class UserRows : public repository::ChangeListener {
 public:
  using Clock = std::chrono::steady_clock;
  struct Row {
    std::shared_ptr<const models::User> user;  // null: no live user of that name or id
    uint64_t stamp = 0;                        // Ledger::Stamp before the read; 0 without a ledger
  };
  UserRows(repository::UserRepository repo, std::shared_ptr<accounting::Ledger> ledger,
           Clock::duration maxAge, size_t maxUsers, size_t maxMisses);
  // A database failure is an error; a name or id without a user is a Row without one.
  base::Result<Row> ByName(const std::string& username);
  base::Result<Row> ByID(uint64_t id);
  // The same when a fresh row (or a fresh miss, by name) is held; nullopt otherwise.
  std::optional<Row> ByNameNow(const std::string& username);
  std::optional<Row> ByIDNow(uint64_t id);

  void UserWritten(uint64_t id, const std::string& username) override;

 private:
  struct Entry {
    Row row;
    Clock::time_point readAt;
  };
  bool freshLocked(Clock::time_point readAt) const { return Clock::now() - readAt < maxAge_; }
  // Keeps what a read that began at generation `gen` found, unless a write
  // was told meanwhile (the read may predate it).
  void keepLocked(uint64_t gen, const std::string& username, const Row& row, Clock::time_point readAt);
  void dropLocked(uint64_t id);

  repository::UserRepository repo_;
  std::shared_ptr<accounting::Ledger> ledger_;
  const Clock::duration maxAge_;
  const size_t maxUsers_;
  const size_t maxMisses_;
  std::mutex mu_;  // guards the members below
  std::unordered_map<uint64_t, Entry> byID_;
  std::unordered_map<std::string, uint64_t> names_;  // the username of each row in byID_
  std::unordered_map<std::string, Clock::time_point> misses_;
  uint64_t writes_ = 0;  // writes told so far
};

// Listens to the repository's feed when it has one.
std::shared_ptr<UserRows> NewUserRows(repository::UserRepository repo,
                                      std::shared_ptr<accounting::Ledger> ledger = nullptr,
                                      UserRows::Clock::duration maxAge = kRowMaxAge);

// Checks a user name and password against the user table: bcrypt hash (through
// the password checker: its cache, its pool, its dummy hash for unknown names)
// and the status models::kUserActive; then, with a ledger, expiry and quota (a
// refusal is logged at Warn, "用户已过期" or "用户流量已用尽", and answered like a
// wrong password). The user row comes from `rows`: a change made through this
// process (a new hash, a disable, a deletion) counts at the next connection,
// one made by another instance within the rows' maximum age, cache or not.
class SimpleAuthenticator : public socks5::Authenticator {
 public:
  SimpleAuthenticator(std::shared_ptr<UserRows> rows, std::shared_ptr<accounting::Ledger> ledger,
                      std::shared_ptr<base::Logger> logger, std::shared_ptr<auth::PasswordChecker> passwords)
      : rows_(std::move(rows)),
        ledger_(std::move(ledger)),
        logger_(std::move(logger)),
        passwords_(std::move(passwords)) {}
  base::Result<socks5::Account> Find(const std::string& username) override;
  std::optional<base::Result<socks5::Account>> FindNow(const std::string& username) override;
  bool Cached(const std::string& username, const socks5::Account& account,
              const std::string& password) override;
  bool Check(const std::string& username, const socks5::Account& account,
             const std::string& password) override;
  boost::asio::thread_pool* VerifyPool() override { return &passwords_->pool(); }

  // The whole check on the calling thread, blocking: the user id and whether
  // the pair is accepted; a database failure is an error.
  base::Result<std::pair<uint64_t, bool>> Authenticate(const std::string& username,
                                                       const std::string& password);

 private:
  socks5::Account accountOf(const UserRows::Row& row);

  std::shared_ptr<UserRows> rows_;
  std::shared_ptr<accounting::Ledger> ledger_;  // null: no expiry or quota check
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<auth::PasswordChecker> passwords_;
};

// Without a checker, one of its own with a cache of kLoginCacheUsers users;
// without rows, NewUserRows(userRepo, ledger).
std::shared_ptr<SimpleAuthenticator> NewSimpleAuthenticator(
    repository::UserRepository userRepo, std::shared_ptr<accounting::Ledger> ledger = nullptr,
    std::shared_ptr<base::Logger> logger = nullptr,
    std::shared_ptr<auth::PasswordChecker> passwords = nullptr, std::shared_ptr<UserRows> rows = nullptr);

// The users whose verified passwords the service keeps at most.
inline constexpr size_t kLoginCacheUsers = 10000;

// Reads the targeting parameters of a user name before the user check. A name
// without the separator, or one that names an account as a whole (an account
// whose name contains '+'), goes to `inner` as it is. Otherwise the part before
// the first separator is the account: its parameters must all be valid, else
// the login is refused with a Warn "用户名参数无效" that says why (the name is
// logged, never the password), and the account and password go to `inner`.
// Thread-safety and blocking as `inner` (one user lookup more for names with
// parameters).
class TargetingAuthenticator : public socks5::Authenticator {
 public:
  TargetingAuthenticator(std::shared_ptr<socks5::Authenticator> inner, std::shared_ptr<base::Logger> logger)
      : inner_(std::move(inner)), logger_(std::move(logger)) {}
  base::Result<socks5::Account> Find(const std::string& username) override;
  std::optional<base::Result<socks5::Account>> FindNow(const std::string& username) override;
  bool Cached(const std::string& username, const socks5::Account& account,
              const std::string& password) override {
    return inner_->Cached(username, account, password);
  }
  bool Check(const std::string& username, const socks5::Account& account,
             const std::string& password) override {
    return inner_->Check(username, account, password);
  }
  boost::asio::thread_pool* VerifyPool() override { return inner_->VerifyPool(); }

 private:
  // The account part of a name with valid parameters, or nullopt after the
  // refusal is logged.
  std::optional<std::string> accountPart(const std::string& username, const std::string& account,
                                         const std::string& params);

  std::shared_ptr<socks5::Authenticator> inner_;
  std::shared_ptr<base::Logger> logger_;
};

// Sticky sessions: the node each (user, session id) is bound to, kept in the
// shared store (the database, or Redis) so that every instance agrees, with an in-process map of
// what this instance last saw and wrote. A binding lives for `ttl` after the
// session's last connection; this instance rewrites a binding's expiry at most
// once per tenth of the TTL, so that a busy session does not write on every
// connection. The map answers lookups for kRowMaxAge after the store last
// confirmed a binding, so a rebinding by another instance counts here within
// that time. Safe from any thread; Lookup and Bind block on the store,
// LookupNow and BindNow never do.
class StickySessions {
 public:
  using Clock = std::chrono::system_clock;
  StickySessions(std::shared_ptr<SessionStore> store, std::chrono::milliseconds ttl,
                 std::shared_ptr<base::Logger> logger)
      : store_(std::move(store)), ttl_(ttl), logger_(std::move(logger)) {}
  // The node the session is bound to, "" when none. When the store fails
  // (logged), this instance's own live binding stands in.
  std::string Lookup(uint64_t userID, const std::string& session);
  // Lookup's answer from the map, or nullopt when the database must be read.
  std::optional<std::string> LookupNow(uint64_t userID, const std::string& session);
  // Binds the session to the node until ttl from now, unless another instance
  // bound it to a different node since this one last looked.
  void Bind(uint64_t userID, const std::string& session, const std::string& nodeID);
  // True when Bind would write nothing (this instance wrote the same binding
  // moments ago); false: call Bind.
  bool BindNow(uint64_t userID, const std::string& session, const std::string& nodeID);

 private:
  struct Entry {
    std::string nodeID;
    int64_t expiresAt = 0;  // Unix ms
    int64_t writtenAt = 0;  // Unix ms of this instance's last write
    int64_t checkedAt = 0;  // Unix ms when the database last confirmed the binding
  };
  static int64_t NowMs();
  bool boundLocked(const std::pair<uint64_t, std::string>& key, const std::string& nodeID, int64_t now) const;
  void PurgeLocked(int64_t now);

  std::shared_ptr<SessionStore> store_;
  const std::chrono::milliseconds ttl_;
  std::shared_ptr<base::Logger> logger_;
  std::mutex mu_;  // guards the members below
  std::map<std::pair<uint64_t, std::string>, Entry> local_;
  int64_t purgedAt_ = 0;
};

// The node repository as the scheduler sees it, with the list of online nodes
// (and their unlock statuses) that a selection reads kept in memory: Online
// answers from a copy at most `maxAge` old, so that a selection costs no query.
// A write made through this process's repositories counts at the next
// selection: the copy listens to the repository's WriteFeed and applies each
// write it is told (a heartbeat's status, address and count, the health pass
// setting a node offline, an unlock report), or reads the list again at the
// next selection when a write cannot be applied (a node created, changed
// through the API or deleted, or come online). A write made by another
// instance counts within maxAge.
//
// Safe from any thread. One caller at a time reloads an old copy while the
// others keep using it; a copy that lacks a write of this process is never
// used, and callers wait for its reload. A failed reload is the caller's
// error. OnlineIfFresh never blocks; Online and the other calls may.
class SchedulerNodeRepository : public scheduler::NodeRepository, public repository::ChangeListener {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SchedulerNodeRepository(repository::NodeRepository repo, Clock::duration maxAge = kRowMaxAge)
      : repo_(std::move(repo)), maxAge_(maxAge) {}
  base::Result<models::Node> FindByNodeID(const std::string& nodeID) override {
    return repo_.FindByNodeID(nodeID);
  }
  // Always from the database.
  base::Result<std::vector<models::Node>> ListOnline() override { return repo_.ListOnline(); }
  base::Result<std::shared_ptr<const scheduler::NodeList>> Online() override;
  std::shared_ptr<const scheduler::NodeList> OnlineIfFresh() override;
  base::Status UpdateConnections(const std::string& nodeID, int64_t connections) override {
    return repo_.UpdateConnections(nodeID, connections);
  }
  base::Result<bool> SetOfflineIfSilent(const std::string& nodeID, const base::Time& heardBefore) override {
    return repo_.SetOfflineIfSilent(nodeID, heardBefore);
  }
  void NodeWritten(const repository::NodeWrite& write) override;

 private:
  // Applies the write to the list; false when it cannot be applied.
  static bool Apply(scheduler::NodeList& list, const repository::NodeWrite& write);

  repository::NodeRepository repo_;
  const Clock::duration maxAge_;
  std::mutex reload_;  // held by the one caller that reloads
  std::mutex mu_;      // guards the members below
  std::shared_ptr<const scheduler::NodeList> snapshot_;
  Clock::time_point loadedAt_;  // when the query of the snapshot began
  bool valid_ = false;          // false: nothing loaded, or a write of this process is missing
  bool reloading_ = false;
  // The writes told while a reload's query ran: it may have missed them.
  std::vector<repository::NodeWrite> during_;
};

// Listens to the repository's feed when it has one.
std::shared_ptr<SchedulerNodeRepository> NewSchedulerNodeRepository(
    repository::NodeRepository repo, SchedulerNodeRepository::Clock::duration maxAge = kRowMaxAge);

// Picks the backend node of a SOCKS5 connection through the selector, leaving
// out the nodes the front excludes, and logs the byte counts when the
// connection ends (on the calling thread: the logger does not block).
class BackendSelector : public socks5::BackendSelector {
 public:
  BackendSelector(std::shared_ptr<scheduler::NodeRepository> nodeRepo,
                  std::shared_ptr<scheduler::Selector> selector, std::shared_ptr<base::Logger> logger)
      : nodeRepo_(std::move(nodeRepo)), selector_(std::move(selector)), logger_(std::move(logger)) {}
  void ReleaseBackend(const std::string& host, int64_t port, int64_t bytesIn, int64_t bytesOut) override;
  base::Result<socks5::Backend> SelectBackend(std::stop_token ctx, const std::string& targetHost,
                                              int64_t targetPort,
                                              const std::vector<std::string>& requiredServices,
                                              const std::vector<std::string>& exclude) override;
  // With targeting enabled: the account's node group, and the country, region,
  // services and session of the user name as the client sent it. Without, as
  // SelectBackend with no requirement.
  base::Result<socks5::Choice> SelectBackendFor(const socks5::Client& client, std::stop_token ctx,
                                                const std::string& targetHost, int64_t targetPort,
                                                const std::vector<std::string>& exclude) override;
  // SelectBackendFor from the user rows, the sessions' map and the selector's
  // in-memory lists; nullopt when one of them must be read first.
  std::optional<base::Result<socks5::Choice>> SelectBackendForNow(
      const socks5::Client& client, const std::string& targetHost, int64_t targetPort,
      const std::vector<std::string>& exclude) override;
  // Binds the choice's session to its node.
  void BackendOpened(const socks5::Client& client, const socks5::Choice& choice) override;
  bool BackendOpenedNow(const socks5::Client& client, const socks5::Choice& choice) override;
  // Turns targeting on: user rows for the account behind a connection,
  // sessions (may be null: no sticky sessions). Call before the first selection.
  void EnableTargeting(std::shared_ptr<UserRows> users, std::shared_ptr<StickySessions> sessions);

 private:
  // What a client's name and account ask of the node, with its session ("" for none).
  struct Plan {
    scheduler::Filter filter;
    std::string session;
  };
  base::Result<Plan> planFor(const socks5::Client& client, const models::User& user) const;

  std::shared_ptr<scheduler::NodeRepository> nodeRepo_;  // held; no operation uses it
  std::shared_ptr<UserRows> users_;
  std::shared_ptr<StickySessions> sessions_;
  std::shared_ptr<scheduler::Selector> selector_;
  std::shared_ptr<base::Logger> logger_;
};

std::shared_ptr<BackendSelector> NewBackendSelector(std::shared_ptr<scheduler::NodeRepository> nodeRepo,
                                                    std::shared_ptr<scheduler::Selector> selector,
                                                    std::shared_ptr<base::Logger> logger);

// The node statistics as every instance on the database sees them: the
// heartbeats' figures live in the node_stats table, and each instance reads
// them through a snapshot that is at most `maxAge` old, so that a selection
// costs no database round trip of its own. SetStats writes through to the table
// and puts the record into this instance's snapshot at once.
//
// Safe from any thread. A read whose snapshot is too old reloads it on the
// calling thread (one reader at a time reloads; the others keep using the old
// snapshot meanwhile), so reads block on the database now and then: call them on
// the worker pool, as the selector's caller does. A failed reload is logged and
// the old snapshot stays in use until the next try.
class DatabaseNodeCache : public scheduler::NodeCache {
 public:
  using Map = std::map<std::string, std::shared_ptr<const models::NodeStats>>;
  using Clock = std::chrono::steady_clock;

  DatabaseNodeCache(repository::NodeStatsRepository repo, std::shared_ptr<base::Logger> logger,
                    Clock::duration maxAge);
  Map GetAllStats() override;
  std::shared_ptr<const models::NodeStats> GetStats(const std::string& nodeID) override;
  // Fails with the database's error; a node id that no node has is stored
  // nowhere and is no error.
  base::Status SetStats(const std::string& nodeID, std::shared_ptr<const models::NodeStats> stats) override;
  std::shared_ptr<const Map> AllStats() override { return Snapshot(); }
  // The snapshot while it is fresh, or while another caller reloads it.
  std::shared_ptr<const Map> AllStatsIfFresh() override;

 private:
  // The snapshot, reloaded first when it is older than maxAge_.
  std::shared_ptr<const Map> Snapshot();

  repository::NodeStatsRepository repo_;
  std::shared_ptr<base::Logger> logger_;
  const Clock::duration maxAge_;
  std::mutex reload_;  // held by the one reader that reloads
  std::atomic<bool> reloading_{false};
  std::shared_mutex mu_;  // guards the members below
  std::shared_ptr<const Map> snapshot_;
  Clock::time_point loadedAt_;  // when the query of the snapshot began
  bool loaded_ = false;
  // Records this instance wrote, with the time of the write: a reload whose
  // query began before a write may miss it, and keeps it from here instead.
  std::map<std::string, std::pair<std::shared_ptr<const models::NodeStats>, Clock::time_point>> written_;
};

// How old a snapshot of the service's statistics cache may get.
inline constexpr std::chrono::seconds kNodeStatsMaxAge{1};

std::shared_ptr<DatabaseNodeCache> NewDatabaseNodeCache(
    repository::NodeStatsRepository repo, std::shared_ptr<base::Logger> logger,
    DatabaseNodeCache::Clock::duration maxAge = kNodeStatsMaxAge);

}  // namespace cmd
