#include "cmd/scheduler/glue.h"

#include "base/bcrypt.h"
#include "db/db.h"
#include "metrics/service.h"
#include "models/models.h"
#include "socks5/targeting.h"

namespace cmd {

base::Result<socks5::Account> SimpleAuthenticator::Find(const std::string& username) {
  const uint64_t stamp = ledger_ ? ledger_->Stamp() : 0;
  auto user = userRepo_.FindByUsername(username);
  if (!user.ok()) {
    if (user.error().Is(db::ErrNotFound)) return socks5::Account{};
    return user.error();
  }
  socks5::Account account;
  account.known = true;
  account.id = user->ID;
  account.passwordHash = user->PasswordHash;
  auto row = std::make_shared<const models::User>(std::move(*user));
  account.admit = [this, row, stamp] {
    using metrics::LoginFailure;
    if (row->Status != models::kUserActive) {
      metrics::Service().LoginFailed(LoginFailure::kDisabled).Add();
      return false;
    }
    if (!ledger_) return true;
    switch (ledger_->Admit(*row, stamp)) {
      case accounting::Ledger::Verdict::kWithin:
        return true;
      case accounting::Ledger::Verdict::kExpired:
        if (logger_) logger_->Warn("用户已过期", {{"username", row->Username}});
        metrics::Service().LoginFailed(LoginFailure::kExpired).Add();
        return false;
      case accounting::Ledger::Verdict::kQuotaExhausted:
        if (logger_) logger_->Warn("用户流量已用尽", {{"username", row->Username}});
        metrics::Service().LoginFailed(LoginFailure::kQuota).Add();
        return false;
    }
    return false;
  };
  return account;
}

bool SimpleAuthenticator::Cached(const std::string& username, const socks5::Account& account,
                                 const std::string& password) {
  return account.known && passwords_->Cached(username, account.passwordHash, password);
}

bool SimpleAuthenticator::Check(const std::string& username, const socks5::Account& account,
                                const std::string& password) {
  return passwords_->Check(username, account.known, account.passwordHash, password);
}

base::Result<std::pair<uint64_t, bool>> SimpleAuthenticator::Authenticate(const std::string& username,
                                                                          const std::string& password) {
  QV_ASSIGN_OR_RETURN(socks5::Account account, Find(username));
  const bool matched = Cached(username, account, password) || Check(username, account, password);
  if (!matched || !account.known) return std::pair<uint64_t, bool>{0, false};
  if (account.admit && !account.admit()) return std::pair<uint64_t, bool>{0, false};
  return std::pair<uint64_t, bool>{account.id, true};
}

std::shared_ptr<SimpleAuthenticator> NewSimpleAuthenticator(
    repository::UserRepository userRepo, std::shared_ptr<accounting::Ledger> ledger,
    std::shared_ptr<base::Logger> logger, std::shared_ptr<auth::PasswordChecker> passwords) {
  if (!passwords) {
    passwords =
        std::make_shared<auth::PasswordChecker>(std::make_shared<auth::CredentialCache>(kLoginCacheUsers));
  }
  return std::make_shared<SimpleAuthenticator>(std::move(userRepo), std::move(ledger), std::move(logger),
                                               std::move(passwords));
}

void BackendSelector::ReleaseBackend(const std::string& host, int64_t port, int64_t bytesIn,
                                     int64_t bytesOut) {
  logger_->Info("释放后端节点",
                {{"host", host}, {"port", port}, {"bytes_in", bytesIn}, {"bytes_out", bytesOut}});
}

base::Result<socks5::Backend> BackendSelector::SelectBackend(std::stop_token ctx,
                                                             const std::string& targetHost,
                                                             int64_t targetPort,
                                                             const std::vector<std::string>& requiredServices,
                                                             const std::vector<std::string>& exclude) {
  QV_ASSIGN_OR_RETURN(models::Node node,
                      selector_->Select(ctx, targetHost, targetPort, requiredServices, exclude));
  return socks5::Backend{node.NodeID, node.Host, node.Port};
}

base::Result<socks5::Account> TargetingAuthenticator::Find(const std::string& username) {
  auto split = socks5::SplitUsername(username);
  if (!split) return inner_->Find(username);
  // The whole name first: an account named "a+b" keeps logging in as itself.
  auto whole = inner_->Find(username);
  if (!whole.ok() || whole->known) return whole;
  auto params = socks5::ParseTargeting(split->second);
  if (!params.ok()) {
    if (logger_) logger_->Warn("用户名参数无效", {base::Err(params.error()), {"username", username}});
    // Refused like an unknown name: the password is still checked against the dummy hash.
    return socks5::Account{};
  }
  return inner_->Find(split->first);
}

int64_t StickySessions::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void StickySessions::PurgeLocked(int64_t now) {
  std::erase_if(local_,
                [&](const auto& kv) { return kv.second.expiresAt != 0 && kv.second.expiresAt <= now; });
}

std::string StickySessions::Lookup(uint64_t userID, const std::string& session) {
  const int64_t now = NowMs();
  auto found = store_->Find(userID, session, now);
  std::lock_guard lock(mu_);
  auto key = std::pair{userID, session};
  if (!found.ok()) {
    logger_->Warn("读取会话失败", {base::Err(found.error())});
    auto it = local_.find(key);
    return it != local_.end() && it->second.expiresAt > now ? it->second.nodeID : std::string();
  }
  if (!*found) {
    local_.erase(key);
    return {};
  }
  Entry& e = local_[key];
  if (e.nodeID != (*found)->NodeID) e = Entry{(*found)->NodeID, (*found)->ExpiresAt, 0};
  return e.nodeID;
}

void StickySessions::Bind(uint64_t userID, const std::string& session, const std::string& nodeID) {
  const int64_t now = NowMs();
  const int64_t ttl = ttl_.count();
  const int64_t refresh = std::max<int64_t>(1000, ttl / 10);
  std::string expected;
  bool purge = false;
  {
    std::lock_guard lock(mu_);
    auto it = local_.find(std::pair{userID, session});
    if (it != local_.end()) {
      if (it->second.nodeID == nodeID && it->second.writtenAt != 0 && now - it->second.writtenAt < refresh) {
        return;  // written moments ago: the binding lives on
      }
      expected = it->second.nodeID;
    }
    if (now - purgedAt_ >= 60'000) {
      purgedAt_ = now;
      purge = true;
      PurgeLocked(now);
    }
  }
  if (purge) {
    if (auto gone = store_->DeleteExpired(now); !gone.ok())
      logger_->Warn("清理会话失败", {base::Err(gone.error())});
  }
  repository::StickySession row{userID, session, nodeID, now + ttl};
  auto bound = store_->Bind(row, expected, now);
  std::lock_guard lock(mu_);
  auto key = std::pair{userID, session};
  if (!bound.ok()) {
    logger_->Warn("保存会话失败", {base::Err(bound.error())});
    local_[key] = Entry{nodeID, now + ttl, now};  // this instance keeps it at least
    return;
  }
  if (*bound) {
    local_[key] = Entry{nodeID, now + ttl, now};
  } else {
    local_.erase(key);  // another instance's binding won: read it next time
  }
}

base::Result<socks5::Choice> BackendSelector::SelectBackendFor(const socks5::Client& client,
                                                               std::stop_token ctx,
                                                               const std::string& targetHost,
                                                               int64_t targetPort,
                                                               const std::vector<std::string>& exclude) {
  if (!users_) return socks5::BackendSelector::SelectBackendFor(client, ctx, targetHost, targetPort, exclude);
  QV_ASSIGN_OR_RETURN(const models::User user, users_->FindByID(client.userID));
  QV_ASSIGN_OR_RETURN(socks5::Targeting t, socks5::TargetingOf(client.username, user.Username));
  scheduler::Filter filter;
  filter.requiredServices = std::move(t.services);
  filter.country = std::move(t.country);
  filter.region = std::move(t.region);
  filter.nodeGroupID = user.NodeGroupID;
  if (!t.session.empty() && sessions_) filter.prefer = sessions_->Lookup(client.userID, t.session);
  QV_ASSIGN_OR_RETURN(models::Node node,
                      selector_->SelectFiltered(ctx, targetHost, targetPort, filter, exclude));
  return socks5::Choice{socks5::Backend{node.NodeID, node.Host, node.Port},
                        sessions_ ? t.session : std::string()};
}

void BackendSelector::BackendOpened(const socks5::Client& client, const socks5::Choice& choice) {
  if (sessions_ && !choice.session.empty())
    sessions_->Bind(client.userID, choice.session, choice.node.nodeID);
}

void BackendSelector::EnableTargeting(repository::UserRepository users,
                                      std::shared_ptr<StickySessions> sessions) {
  users_ = std::move(users);
  sessions_ = std::move(sessions);
}

std::shared_ptr<BackendSelector> NewBackendSelector(std::shared_ptr<scheduler::NodeRepository> nodeRepo,
                                                    std::shared_ptr<scheduler::Selector> selector,
                                                    std::shared_ptr<base::Logger> logger) {
  return std::make_shared<BackendSelector>(std::move(nodeRepo), std::move(selector), std::move(logger));
}

DatabaseNodeCache::DatabaseNodeCache(repository::NodeStatsRepository repo,
                                     std::shared_ptr<base::Logger> logger, Clock::duration maxAge)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      maxAge_(maxAge),
      snapshot_(std::make_shared<const Map>()) {}

std::shared_ptr<const DatabaseNodeCache::Map> DatabaseNodeCache::Snapshot() {
  {
    std::shared_lock lock(mu_);
    if (loaded_ && Clock::now() - loadedAt_ < maxAge_) return snapshot_;
  }
  std::unique_lock reloading(reload_, std::try_to_lock);
  if (!reloading.owns_lock()) {
    // Another reader is reloading; the current snapshot serves until it is done,
    // except for the very first, which is worth the wait.
    std::shared_lock lock(mu_);
    if (loaded_) return snapshot_;
    lock.unlock();
    reloading.lock();
  }
  {
    std::shared_lock lock(mu_);
    if (loaded_ && Clock::now() - loadedAt_ < maxAge_) return snapshot_;  // reloaded meanwhile
  }
  const Clock::time_point began = Clock::now();
  auto rows = repo_.List();
  std::unique_lock lock(mu_);
  if (!rows.ok()) {
    logger_->Error("读取节点统计失败", {base::Err(rows.error())});
    // Try again after maxAge rather than on every read.
    loadedAt_ = began;
    loaded_ = true;
    return snapshot_;
  }
  auto fresh = std::make_shared<Map>();
  for (auto& s : *rows) {
    std::string id = s.NodeID;
    (*fresh)[std::move(id)] = std::make_shared<const models::NodeStats>(std::move(s));
  }
  for (auto it = written_.begin(); it != written_.end();) {
    if (it->second.second >= began) {
      (*fresh)[it->first] = it->second.first;
      ++it;
    } else {
      it = written_.erase(it);  // the query saw it
    }
  }
  snapshot_ = std::move(fresh);
  loadedAt_ = began;
  loaded_ = true;
  return snapshot_;
}

DatabaseNodeCache::Map DatabaseNodeCache::GetAllStats() {
  return *Snapshot();
}

std::shared_ptr<const models::NodeStats> DatabaseNodeCache::GetStats(const std::string& nodeID) {
  auto snap = Snapshot();
  auto it = snap->find(nodeID);
  return it == snap->end() ? nullptr : it->second;
}

base::Status DatabaseNodeCache::SetStats(const std::string& nodeID,
                                         std::shared_ptr<const models::NodeStats> s) {
  models::NodeStats row = *s;
  row.NodeID = nodeID;
  QV_ASSIGN_OR_RETURN(const bool stored, repo_.Upsert(row));
  if (!stored) return base::Ok();
  std::unique_lock lock(mu_);
  auto next = std::make_shared<Map>(*snapshot_);
  (*next)[nodeID] = s;
  snapshot_ = std::move(next);
  written_[nodeID] = {std::move(s), Clock::now()};
  return base::Ok();
}

std::shared_ptr<DatabaseNodeCache> NewDatabaseNodeCache(repository::NodeStatsRepository repo,
                                                        std::shared_ptr<base::Logger> logger,
                                                        DatabaseNodeCache::Clock::duration maxAge) {
  return std::make_shared<DatabaseNodeCache>(std::move(repo), std::move(logger), maxAge);
}

}  // namespace cmd
