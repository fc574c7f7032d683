// The glue between the SOCKS5 front, the node scheduler and the repositories: the
// only place that knows all three.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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

// Checks a user name and password against the user table: bcrypt hash (through
// the password checker: its cache, its pool, its dummy hash for unknown names)
// and the status models::kUserActive; then, with a ledger, expiry and quota (a
// refusal is logged at Warn, "用户已过期" or "用户流量已用尽", and answered like a
// wrong password). The user row is read on every login, so that a change made
// by any instance on the database (a new hash, a disable, a deletion) counts at
// the next connection, cache or not.
class SimpleAuthenticator : public socks5::Authenticator {
 public:
  SimpleAuthenticator(repository::UserRepository userRepo, std::shared_ptr<accounting::Ledger> ledger,
                      std::shared_ptr<base::Logger> logger, std::shared_ptr<auth::PasswordChecker> passwords)
      : userRepo_(std::move(userRepo)),
        ledger_(std::move(ledger)),
        logger_(std::move(logger)),
        passwords_(std::move(passwords)) {}
  base::Result<socks5::Account> Find(const std::string& username) override;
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
  repository::UserRepository userRepo_;
  std::shared_ptr<accounting::Ledger> ledger_;  // null: no expiry or quota check
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<auth::PasswordChecker> passwords_;
};

// Without a checker, one of its own with a cache of kLoginCacheUsers users.
std::shared_ptr<SimpleAuthenticator> NewSimpleAuthenticator(
    repository::UserRepository userRepo, std::shared_ptr<accounting::Ledger> ledger = nullptr,
    std::shared_ptr<base::Logger> logger = nullptr,
    std::shared_ptr<auth::PasswordChecker> passwords = nullptr);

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
  std::shared_ptr<socks5::Authenticator> inner_;
  std::shared_ptr<base::Logger> logger_;
};

// Sticky sessions: the node each (user, session id) is bound to, kept in the
// shared store (the database, or Redis) so that every instance agrees, with an in-process map of
// what this instance last saw and wrote. A binding lives for `ttl` after the
// session's last connection; this instance rewrites a binding's expiry at most
// once per tenth of the TTL, so that a busy session does not write on every
// connection. Safe from any thread; calls block on the store.
class StickySessions {
 public:
  using Clock = std::chrono::system_clock;
  StickySessions(std::shared_ptr<SessionStore> store, std::chrono::milliseconds ttl,
                 std::shared_ptr<base::Logger> logger)
      : store_(std::move(store)), ttl_(ttl), logger_(std::move(logger)) {}
  // The node the session is bound to, "" when none. When the store fails
  // (logged), this instance's own live binding stands in.
  std::string Lookup(uint64_t userID, const std::string& session);
  // Binds the session to the node until ttl from now, unless another instance
  // bound it to a different node since this one last looked.
  void Bind(uint64_t userID, const std::string& session, const std::string& nodeID);

 private:
  struct Entry {
    std::string nodeID;
    int64_t expiresAt = 0;  // Unix ms; 0: seen in the database, not written here
    int64_t writtenAt = 0;  // Unix ms of this instance's last write
  };
  static int64_t NowMs();
  void PurgeLocked(int64_t now);

  std::shared_ptr<SessionStore> store_;
  const std::chrono::milliseconds ttl_;
  std::shared_ptr<base::Logger> logger_;
  std::mutex mu_;  // guards the members below
  std::map<std::pair<uint64_t, std::string>, Entry> local_;
  int64_t purgedAt_ = 0;
};

// The node repository as the scheduler sees it.
class SchedulerNodeRepository : public scheduler::NodeRepository {
 public:
  explicit SchedulerNodeRepository(repository::NodeRepository repo) : repo_(std::move(repo)) {}
  base::Result<models::Node> FindByNodeID(const std::string& nodeID) override {
    return repo_.FindByNodeID(nodeID);
  }
  base::Result<std::vector<models::Node>> ListOnline() override { return repo_.ListOnline(); }
  base::Status UpdateConnections(const std::string& nodeID, int64_t connections) override {
    return repo_.UpdateConnections(nodeID, connections);
  }
  base::Result<bool> SetOfflineIfSilent(const std::string& nodeID, const base::Time& heardBefore) override {
    return repo_.SetOfflineIfSilent(nodeID, heardBefore);
  }

 private:
  repository::NodeRepository repo_;
};

// Picks the backend node of a SOCKS5 connection through the selector, leaving
// out the nodes the front excludes, and logs the byte counts when the
// connection ends.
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
  // Binds the choice's session to its node.
  void BackendOpened(const socks5::Client& client, const socks5::Choice& choice) override;
  // Turns targeting on: users for the account behind a connection, sessions
  // (may be null: no sticky sessions). Call before the first selection.
  void EnableTargeting(repository::UserRepository users, std::shared_ptr<StickySessions> sessions);

 private:
  std::shared_ptr<scheduler::NodeRepository> nodeRepo_;  // held; no operation uses it
  std::optional<repository::UserRepository> users_;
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

 private:
  // The snapshot, reloaded first when it is older than maxAge_.
  std::shared_ptr<const Map> Snapshot();

  repository::NodeStatsRepository repo_;
  std::shared_ptr<base::Logger> logger_;
  const Clock::duration maxAge_;
  std::mutex reload_;     // held by the one reader that reloads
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
