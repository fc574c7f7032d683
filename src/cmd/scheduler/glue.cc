/*
 * Answers logins, node choice and session lookups for the proxy from in-memory copies of stored
 * rows. User rows feed the authenticators, which yield an account whose admit check runs later,
 * and the backend selector, which turns the user's row and typed name into a node filter; node
 * lists and statistics are held for the scheduler. For the lookups ending in Now or IfFresh, an
 * empty optional or a null pointer sends the caller to the slower counterpart. User, node and
 * statistics loads query without holding the state mutex, so each accounts for writes that arrive
 * meanwhile.
 */
#include "cmd/scheduler/glue.h"

#include "base/bcrypt.h"
#include "db/db.h"
#include "metrics/service.h"
#include "models/models.h"
#include "socks5/targeting.h"

namespace cmd {

// At least one user is kept: with a limit of 0, keepLocked would find the empty map full and
// dereference its begin(). A maxMisses of 0 is allowed and means that unknown names are not
// remembered.
UserRows::UserRows(repository::UserRepository repo, std::shared_ptr<accounting::Ledger> ledger,
                   Clock::duration maxAge, size_t maxUsers, size_t maxMisses)
    : repo_(std::move(repo)),
      ledger_(std::move(ledger)),
      maxAge_(maxAge),
      maxUsers_(std::max<size_t>(maxUsers, 1)),
      maxMisses_(maxMisses) {}

// Removes a row and its name; mu_ must be held. The name goes only while it still points at this
// id, because after a rename or a re-creation it may already belong to another user's row.
void UserRows::dropLocked(uint64_t id) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  auto name = names_.find(it->second.row.user->Username);
  if (name != names_.end() && name->second == id) names_.erase(name);
  byID_.erase(it);
}

// Stores what a query found, a user or a miss, with mu_ held. gen is writes_ as it stood before
// the query: if it was 7 and a write has since made it 8, the row may predate that write, so it is
// not kept, though the caller still gets it.
void UserRows::keepLocked(uint64_t gen, const std::string& username, const Row& row,
                          Clock::time_point readAt) {
  if (gen != writes_) return;
  if (!row.user) {
    if (maxMisses_ == 0) return;
    // Made-up names are dropped all at once rather than one by one: they cost
    // one query each when they come back.
    if (misses_.size() >= maxMisses_) misses_.clear();
    misses_[username] = readAt;
    return;
  }
  const uint64_t id = row.user->ID;
  // Dropping the old entry first clears the name it was held under, which matters after a rename,
  // and keeps a mere refresh of a held row from pushing out another one when the cache is full.
  dropLocked(id);
  // When full, all stale rows go in one sweep. If every row is still fresh, whichever comes first
  // in the map makes room; there is no order of use.
  if (byID_.size() >= maxUsers_) {
    std::erase_if(byID_, [&](const auto& kv) {
      if (freshLocked(kv.second.readAt)) return false;
      auto name = names_.find(kv.second.row.user->Username);
      if (name != names_.end() && name->second == kv.first) names_.erase(name);
      return true;
    });
    if (byID_.size() >= maxUsers_) dropLocked(byID_.begin()->first);
  }
  // The name now has a user, so a remembered miss must not outlive this.
  misses_.erase(row.user->Username);
  names_[row.user->Username] = id;
  byID_[id] = Entry{row, readAt};
}

// Three answers: a row with a user, a row with a null user (the name is known not to exist), and
// nullopt, which says nothing about the name and means that ByName must ask the database.
std::optional<UserRows::Row> UserRows::ByNameNow(const std::string& username) {
  std::lock_guard lock(mu_);
  if (auto name = names_.find(username); name != names_.end()) {
    auto it = byID_.find(name->second);
    if (it != byID_.end() && freshLocked(it->second.readAt)) return it->second.row;
    return std::nullopt;
  }
  if (auto miss = misses_.find(username); miss != misses_.end() && freshLocked(miss->second)) return Row{};
  return std::nullopt;
}

std::optional<UserRows::Row> UserRows::ByIDNow(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it != byID_.end() && freshLocked(it->second.readAt)) return it->second.row;
  return std::nullopt;
}

// On a miss, the generation, the time and the ledger stamp are all taken before the query. Taken
// after it, they could claim that the row includes a write or a charge it was read too early to
// see.
base::Result<UserRows::Row> UserRows::ByName(const std::string& username) {
  if (auto held = ByNameNow(username)) return *held;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = writes_;
  }
  const Clock::time_point began = Clock::now();
  Row row;
  row.stamp = ledger_ ? ledger_->Stamp() : 0;
  auto user = repo_.FindByUsername(username);
  // Only ErrNotFound counts as an answer, kept as a miss with a null user. Any other error is
  // returned and nothing is cached, so the next login asks again.
  if (!user.ok() && !user.error().Is(db::ErrNotFound)) return user.error();
  if (user.ok()) row.user = std::make_shared<const models::User>(std::move(*user));
  std::lock_guard lock(mu_);
  keepLocked(gen, username, row, began);
  return row;
}

// Works as ByName does, but an unknown id comes back as a row with a null user, which callers must
// test before use.
base::Result<UserRows::Row> UserRows::ByID(uint64_t id) {
  if (auto held = ByIDNow(id)) return *held;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = writes_;
  }
  const Clock::time_point began = Clock::now();
  Row row;
  row.stamp = ledger_ ? ledger_->Stamp() : 0;
  auto user = repo_.FindByID(id);
  if (!user.ok() && !user.error().Is(db::ErrNotFound)) return user.error();
  if (!user.ok()) return row;  // ids without a user are not kept
  row.user = std::make_shared<const models::User>(std::move(*user));
  std::lock_guard lock(mu_);
  keepLocked(gen, row.user->Username, row, began);
  return row;
}

// Called for a written user. The counter goes up even when no copy is held, because a query
// running now may still bring the old row. With a username, a remembered miss is forgotten too, so
// a user just created is found at once, and so is a row of another id held under that name.
void UserRows::UserWritten(uint64_t id, const std::string& username) {
  std::lock_guard lock(mu_);
  ++writes_;
  dropLocked(id);
  if (!username.empty()) {
    misses_.erase(username);
    if (auto name = names_.find(username); name != names_.end()) dropLocked(name->second);
  }
}

std::shared_ptr<UserRows> NewUserRows(repository::UserRepository repo,
                                      std::shared_ptr<accounting::Ledger> ledger,
                                      UserRows::Clock::duration maxAge) {
  // Taken before repo is moved into the rows. With a null feed nothing announces writes, and a
  // held row is replaced only once it has aged.
  std::shared_ptr<repository::WriteFeed> feed = repo.feed();
  auto rows = std::make_shared<UserRows>(std::move(repo), std::move(ledger), maxAge, kLoginCacheUsers,
                                         kLoginCacheUsers);
  if (feed) feed->Listen(rows);
  return rows;
}

// Turns a row into an account; a null user gives a default one. The admit callback shares
// ownership of the row, so dropping it from the cache does no harm, but it holds a bare this: the
// authenticator must outlive the accounts it hands out. Status is checked before the ledger, so a
// disabled user is counted as disabled even when also expired. Without a ledger, status alone
// decides.
socks5::Account SimpleAuthenticator::accountOf(const UserRows::Row& r) {
  if (!r.user) return socks5::Account{};
  socks5::Account account;
  account.known = true;
  account.id = r.user->ID;
  account.passwordHash = r.user->PasswordHash;
  account.admit = [this, row = r.user, stamp = r.stamp] {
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
    // Reached for a verdict outside the cases above: refuse.
    return false;
  };
  return account;
}

base::Result<socks5::Account> SimpleAuthenticator::Find(const std::string& username) {
  QV_ASSIGN_OR_RETURN(const UserRows::Row row, rows_->ByName(username));
  return accountOf(row);
}

std::optional<base::Result<socks5::Account>> SimpleAuthenticator::FindNow(const std::string& username) {
  auto row = rows_->ByNameNow(username);
  if (!row) return std::nullopt;
  return base::Result<socks5::Account>(accountOf(*row));
}

// False is not a refusal: it means the password has not been confirmed from the cache, and Check
// has to decide.
bool SimpleAuthenticator::Cached(const std::string& username, const socks5::Account& account,
                                 const std::string& password) {
  return account.known && passwords_->Cached(username, account.passwordHash, password);
}

bool SimpleAuthenticator::Check(const std::string& username, const socks5::Account& account,
                                const std::string& password) {
  return passwords_->Check(username, account.known, account.passwordHash, password);
}

// Tries the password cache, then the full check. Whether the account is known is tested only after
// that, so an unknown name goes through Check as well. admit comes last, so that a wrong password
// is not counted or logged as an expired or exhausted account. A refusal is {0, false}; an error
// means that the lookup itself failed.
base::Result<std::pair<uint64_t, bool>> SimpleAuthenticator::Authenticate(const std::string& username,
                                                                          const std::string& password) {
  QV_ASSIGN_OR_RETURN(socks5::Account account, Find(username));
  const bool matched = Cached(username, account, password) || Check(username, account, password);
  if (!matched || !account.known) return std::pair<uint64_t, bool>{0, false};
  if (account.admit && !account.admit()) return std::pair<uint64_t, bool>{0, false};
  return std::pair<uint64_t, bool>{account.id, true};
}

std::shared_ptr<SimpleAuthenticator> NewSimpleAuthenticator(repository::UserRepository userRepo,
                                                            std::shared_ptr<accounting::Ledger> ledger,
                                                            std::shared_ptr<base::Logger> logger,
                                                            std::shared_ptr<auth::PasswordChecker> passwords,
                                                            std::shared_ptr<UserRows> rows) {
  if (!passwords) {
    passwords =
        std::make_shared<auth::PasswordChecker>(std::make_shared<auth::CredentialCache>(kLoginCacheUsers));
  }
  // userRepo serves only here, when the caller shares no rows. The ledger is copied because the
  // next statement moves it.
  if (!rows) rows = NewUserRows(std::move(userRepo), ledger);
  return std::make_shared<SimpleAuthenticator>(std::move(rows), std::move(ledger), std::move(logger),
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

// Judges the parameters without keeping the parsed result; BackendSelector::planFor derives the
// targeting again from the client's username. Each refusal logs a warning, so call it once per
// login.
std::optional<std::string> TargetingAuthenticator::accountPart(const std::string& username,
                                                               const std::string& account,
                                                               const std::string& params) {
  auto parsed = socks5::ParseTargeting(params);
  if (!parsed.ok()) {
    if (logger_) logger_->Warn("用户名参数无效", {base::Err(parsed.error()), {"username", username}});
    return std::nullopt;
  }
  return account;
}

base::Result<socks5::Account> TargetingAuthenticator::Find(const std::string& username) {
  auto split = socks5::SplitUsername(username);
  if (!split) return inner_->Find(username);
  // The whole name first: an account named "a+b" keeps logging in as itself.
  auto whole = inner_->Find(username);
  // A failed lookup ends here as well: without knowing whether the whole name exists, going on to
  // the account part could log in a different user.
  if (!whole.ok() || whole->known) return whole;
  auto account = accountPart(username, split->first, split->second);
  // Refused like an unknown name: the password is still checked against the dummy hash.
  if (!account) return socks5::Account{};
  return inner_->Find(*account);
}

std::optional<base::Result<socks5::Account>> TargetingAuthenticator::FindNow(const std::string& username) {
  auto split = socks5::SplitUsername(username);
  if (!split) return inner_->FindNow(username);
  auto whole = inner_->FindNow(username);
  // Not held is not the same as unknown. Going on to the account part here could answer with
  // another user than Find would.
  if (!whole) return std::nullopt;
  if (!whole->ok() || (*whole)->known) return whole;
  // The account's row must be held too before the parameters are judged, so
  // that a refusal is logged once, by whichever of Find and FindNow answers.
  auto held = inner_->FindNow(split->first);
  if (!held) return std::nullopt;
  if (!accountPart(username, split->first, split->second))
    return base::Result<socks5::Account>(socks5::Account{});
  return held;
}

int64_t StickySessions::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Clears the local map only; the stored rows go through DeleteExpired in Bind. An entry is gone
// from the very millisecond it expires, and one with expiry 0 stays.
void StickySessions::PurgeLocked(int64_t now) {
  std::erase_if(local_,
                [&](const auto& kv) { return kv.second.expiresAt != 0 && kv.second.expiresAt <= now; });
}

// Answers only for a binding that is unexpired and was confirmed by the store less than kRowMaxAge
// ago. An entry kept after a failed write has checkedAt 0, so it falls through to Lookup.
std::optional<std::string> StickySessions::LookupNow(uint64_t userID, const std::string& session) {
  const int64_t now = NowMs();
  const int64_t maxAge = std::chrono::duration_cast<std::chrono::milliseconds>(kRowMaxAge).count();
  std::lock_guard lock(mu_);
  auto it = local_.find(std::pair{userID, session});
  if (it == local_.end() || it->second.expiresAt <= now || now - it->second.checkedAt >= maxAge)
    return std::nullopt;
  return it->second.nodeID;
}

// Returns the bound node's ID, or an empty string for no binding. When the store fails, an
// unexpired local entry still answers, however long ago it was checked, so that a session keeps
// its node through an outage.
std::string StickySessions::Lookup(uint64_t userID, const std::string& session) {
  if (auto held = LookupNow(userID, session)) return *held;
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
  // A new entry, or one another instance has moved to a different node, starts with a write time
  // of 0. boundLocked then says no, and the next Bind writes to the store and extends the binding.
  if (e.nodeID != (*found)->NodeID) e = Entry{(*found)->NodeID, (*found)->ExpiresAt, 0, 0};
  // The later expiry wins: the local one can be ahead of the store after a write that failed.
  e.expiresAt = std::max(e.expiresAt, (*found)->ExpiresAt);
  e.checkedAt = now;
  return e.nodeID;
}

// Tells whether this instance wrote the same binding so recently that writing again can wait. The
// pause is a tenth of the lifetime but at least a second: a ttl of 600000 ms gives 60000, one of
// 5000 gives 1000 rather than 500. A busy session thus does not cost a store write for every
// connection.
bool StickySessions::boundLocked(const std::pair<uint64_t, std::string>& key, const std::string& nodeID,
                                 int64_t now) const {
  const int64_t refresh = std::max<int64_t>(1000, ttl_.count() / 10);
  auto it = local_.find(key);
  return it != local_.end() && it->second.nodeID == nodeID && it->second.writtenAt != 0 &&
         now - it->second.writtenAt < refresh;
}

// True means there is nothing to write; false sends the caller to Bind.
bool StickySessions::BindNow(uint64_t userID, const std::string& session, const std::string& nodeID) {
  const int64_t now = NowMs();
  std::lock_guard lock(mu_);
  return boundLocked(std::pair{userID, session}, nodeID, now);
}

// Writes or extends a binding in the store. mu_ is released around the store calls, so a slow
// store does not hold up LookupNow and BindNow.
void StickySessions::Bind(uint64_t userID, const std::string& session, const std::string& nodeID) {
  const int64_t now = NowMs();
  const int64_t ttl = ttl_.count();
  std::string expected;
  bool purge = false;
  {
    std::lock_guard lock(mu_);
    const auto key = std::pair{userID, session};
    if (boundLocked(key, nodeID, now)) return;  // written moments ago: the binding lives on
    auto it = local_.find(key);
    // The node this instance last knew for the session, empty if none. The store gets it along
    // with the new row, so that a binding changed elsewhere can be noticed instead of being
    // overwritten.
    if (it != local_.end()) expected = it->second.nodeID;
    // At most one cleanup a minute: the time is set under the lock, so concurrent calls skip it.
    // The purge may erase the entry it points to, which is why expected was copied out first.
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
    // This instance keeps it at least; not confirmed, so lookups still ask the database.
    local_[key] = Entry{nodeID, now + ttl, now, 0};
    return;
  }
  if (*bound) {
    // Written and confirmed at the same moment, so both LookupNow and BindNow can answer from this
    // entry for a while.
    local_[key] = Entry{nodeID, now + ttl, now, now};
  } else {
    local_.erase(key);  // another instance's binding won: read it next time
  }
}

// Builds the node filter for one client. Services, country, region and session come from the name
// the client typed, the node group from the user's row, so a client cannot choose its own group.
// Without a session store the session stays empty, which turns off both the lookup and the later
// binding.
base::Result<BackendSelector::Plan> BackendSelector::planFor(const socks5::Client& client,
                                                             const models::User& user) const {
  QV_ASSIGN_OR_RETURN(socks5::Targeting t, socks5::TargetingOf(client.username, user.Username));
  Plan plan;
  plan.filter.requiredServices = std::move(t.services);
  plan.filter.country = std::move(t.country);
  plan.filter.region = std::move(t.region);
  plan.filter.nodeGroupID = user.NodeGroupID;
  if (sessions_) plan.session = std::move(t.session);
  return plan;
}

// Reads the user, builds the plan, looks up the session's node as the preferred one and lets the
// selector choose. The session travels in the Choice so that BackendOpened can bind it. Without
// users_ the base class's plain selection applies.
base::Result<socks5::Choice> BackendSelector::SelectBackendFor(const socks5::Client& client,
                                                               std::stop_token ctx,
                                                               const std::string& targetHost,
                                                               int64_t targetPort,
                                                               const std::vector<std::string>& exclude) {
  if (!users_) return socks5::BackendSelector::SelectBackendFor(client, ctx, targetHost, targetPort, exclude);
  QV_ASSIGN_OR_RETURN(const UserRows::Row row, users_->ByID(client.userID));
  // The login may have succeeded from a row whose user has since been deleted.
  if (!row.user) return db::ErrNotFound;
  QV_ASSIGN_OR_RETURN(Plan plan, planFor(client, *row.user));
  if (!plan.session.empty()) plan.filter.prefer = sessions_->Lookup(client.userID, plan.session);
  QV_ASSIGN_OR_RETURN(models::Node node,
                      selector_->SelectFiltered(ctx, targetHost, targetPort, plan.filter, exclude));
  return socks5::Choice{socks5::Backend{node.NodeID, node.Host, node.Port}, plan.session};
}

// The same steps as SelectBackendFor using held data alone: the first piece that is not held gives
// nullopt, and the caller starts over with the full method. Without users_ the plan stays default
// and filters nothing.
std::optional<base::Result<socks5::Choice>> BackendSelector::SelectBackendForNow(
    const socks5::Client& client, const std::string& /*targetHost*/, int64_t /*targetPort*/,
    const std::vector<std::string>& exclude) {
  using Answer = base::Result<socks5::Choice>;
  Plan plan;
  if (users_) {
    auto row = users_->ByIDNow(client.userID);
    if (!row) return std::nullopt;
    // No null test is needed: ByIDNow answers from byID_, and keepLocked puts only rows with a
    // user there.
    auto planned = planFor(client, *row->user);
    if (!planned.ok()) return Answer(planned.error());
    plan = std::move(*planned);
    if (!plan.session.empty()) {
      auto bound = sessions_->LookupNow(client.userID, plan.session);
      if (!bound) return std::nullopt;
      plan.filter.prefer = std::move(*bound);
    }
  }
  auto node = selector_->SelectFilteredNow(plan.filter, exclude);
  if (!node) return std::nullopt;
  if (!node->ok()) {
    // Without targeting the error is the plain sentinel, as Select gives it.
    if (!users_ && node->error().Is(scheduler::ErrNoAvailableNode))
      return Answer(scheduler::ErrNoAvailableNode);
    return Answer(node->error());
  }
  return Answer(socks5::Choice{socks5::Backend{(*node)->NodeID, (*node)->Host, (*node)->Port}, plan.session});
}

// The session is bound here and not during selection, so that choosing a node writes nothing by
// itself. The node bound is the one chosen, which may differ from the preferred one.
void BackendSelector::BackendOpened(const socks5::Client& client, const socks5::Choice& choice) {
  if (sessions_ && !choice.session.empty())
    sessions_->Bind(client.userID, choice.session, choice.node.nodeID);
}

// True when there is no session to bind or its binding was written recently; false means that
// BackendOpened must still be called.
bool BackendSelector::BackendOpenedNow(const socks5::Client& client, const socks5::Choice& choice) {
  if (!sessions_ || choice.session.empty()) return true;
  return sessions_->BindNow(client.userID, choice.session, choice.node.nodeID);
}

// Sets both fields without a lock, so it belongs before the first concurrent selection. Null users
// leaves plain selection in place; null sessions keeps targeting but ignores session names.
void BackendSelector::EnableTargeting(std::shared_ptr<UserRows> users,
                                      std::shared_ptr<StickySessions> sessions) {
  users_ = std::move(users);
  sessions_ = std::move(sessions);
}

std::shared_ptr<BackendSelector> NewBackendSelector(std::shared_ptr<scheduler::NodeRepository> nodeRepo,
                                                    std::shared_ptr<scheduler::Selector> selector,
                                                    std::shared_ptr<base::Logger> logger) {
  return std::make_shared<BackendSelector>(std::move(nodeRepo), std::move(selector), std::move(logger));
}

// Replays one write on a list of online nodes and returns false when the list can no longer be
// trusted to match the table. A nonzero id decides the match, otherwise the NodeID does. A
// heartbeat for a listed node patches it and gives true; a write that may bring an unlisted node
// online gives false.
bool SchedulerNodeRepository::Apply(scheduler::NodeList& list, const repository::NodeWrite& w) {
  bool matched = false;
  for (auto it = list.begin(); it != list.end();) {
    const models::Node& n = **it;
    if (w.id != 0 ? n.ID != w.id : n.NodeID != w.nodeID) {
      ++it;
      continue;
    }
    matched = true;
    // Without a function to replay, the new values are unknown and must be read.
    if (!w.apply) return false;
    // The node is copied before the change because older snapshots still in use point to the same
    // object.
    auto changed = std::make_shared<models::Node>(n);
    w.apply(*changed);
    if (changed->Status != models::kNodeOnline) {
      it = list.erase(it);
      continue;
    }
    *it = std::move(changed);
    ++it;
  }
  // A row that came online is in no copy: its unlock statuses must be read.
  return matched || !w.mayComeOnline;
}

void SchedulerNodeRepository::NodeWritten(const repository::NodeWrite& w) {
  std::lock_guard lock(mu_);
  // Recorded before the validity test: a reload in progress needs the write even when there is no
  // valid copy to patch.
  if (reloading_) during_.push_back(w);
  if (!valid_) return;
  // Most writes (a heartbeat of a node that stays online) change a node or
  // two: only the pointers are copied.
  auto next = std::make_shared<scheduler::NodeList>(*snapshot_);
  if (!Apply(*next, w)) {
    valid_ = false;
    return;
  }
  snapshot_ = std::move(next);
}

std::shared_ptr<const scheduler::NodeList> SchedulerNodeRepository::OnlineIfFresh() {
  std::lock_guard lock(mu_);
  if (!valid_) return nullptr;
  // An old copy serves while another caller reloads it.
  if (reloading_ || Clock::now() - loadedAt_ < maxAge_) return snapshot_;
  return nullptr;
}

// One caller at a time reloads, under reload_, while mu_ is free during the query so that
// NodeWritten can record what it is told. The time is taken before the query, so a slow query
// counts toward the copy's age.
base::Result<std::shared_ptr<const scheduler::NodeList>> SchedulerNodeRepository::Online() {
  if (auto held = OnlineIfFresh()) return held;
  std::lock_guard reloading(reload_);
  {
    std::lock_guard lock(mu_);
    if (valid_ && Clock::now() - loadedAt_ < maxAge_) return snapshot_;  // reloaded meanwhile
  }
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    Clock::time_point began;
    {
      std::lock_guard lock(mu_);
      reloading_ = true;
      // Cleared together with setting reloading_, under one lock, so every write told from here on
      // is replayed on the rows read below.
      during_.clear();
      began = Clock::now();
    }
    auto rows = repo_.ListOnline();
    std::lock_guard lock(mu_);
    if (!rows.ok()) {
      reloading_ = false;
      during_.clear();
      return rows.error();
    }
    auto fresh = std::make_shared<scheduler::NodeList>();
    fresh->reserve(rows->size());
    for (auto& n : *rows) fresh->push_back(std::make_shared<const models::Node>(std::move(n)));
    // The writes told during the query may be in its rows or not: applied
    // again they change nothing in the first case.
    bool complete = true;
    // Apply stands first so that it runs for every write, even after one has already made the list
    // incomplete.
    for (const auto& w : during_) complete = Apply(*fresh, w) && complete;
    if (!complete && attempt < kAttempts) continue;  // a write that must be read: query again
    reloading_ = false;
    during_.clear();
    snapshot_ = std::move(fresh);
    loadedAt_ = began;
    // After the third incomplete attempt the list is still returned, but marked invalid, so the
    // next call queries again.
    valid_ = complete;
    return snapshot_;
  }
}

std::shared_ptr<SchedulerNodeRepository> NewSchedulerNodeRepository(
    repository::NodeRepository repo, SchedulerNodeRepository::Clock::duration maxAge) {
  std::shared_ptr<repository::WriteFeed> feed = repo.feed();
  auto nodes = std::make_shared<SchedulerNodeRepository>(std::move(repo), maxAge);
  if (feed) feed->Listen(nodes);
  return nodes;
}

// Starts with an empty map, so snapshot_ is not null even when the first load fails or SetStats
// comes before any read.
DatabaseNodeCache::DatabaseNodeCache(repository::NodeStatsRepository repo,
                                     std::shared_ptr<base::Logger> logger, Clock::duration maxAge)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      maxAge_(maxAge),
      snapshot_(std::make_shared<const Map>()) {}

// Returns the current map, reloading it once it is older than maxAge_. One reader reloads while
// the others go on with the old map. A published map is not modified, so callers may keep it
// without a lock.
std::shared_ptr<const DatabaseNodeCache::Map> DatabaseNodeCache::Snapshot() {
  {
    std::shared_lock lock(mu_);
    if (loaded_ && Clock::now() - loadedAt_ < maxAge_) return snapshot_;
  }
  std::unique_lock reloading(reload_, std::try_to_lock);
  // Set only with reload_ held. done below is destroyed before reloading, so the flag is cleared
  // while that lock is still held and cannot wipe out the next reloader's true.
  if (reloading.owns_lock()) reloading_ = true;
  // Cleared on every way out of the reload.
  struct Done {
    std::atomic<bool>& flag;
    bool owner;
    ~Done() {
      if (owner) flag = false;
    }
  } done{reloading_, reloading.owns_lock()};
  if (!reloading.owns_lock()) {
    // Another reader is reloading; the current snapshot serves until it is done,
    // except for the very first, which is worth the wait.
    std::shared_lock lock(mu_);
    if (loaded_) return snapshot_;
    // Must be released before waiting: the reloader needs mu_ exclusively to publish, and holding
    // it here would block both for good.
    lock.unlock();
    reloading.lock();
    reloading_ = true;
    done.owner = true;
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
    // Even a failed first load counts as loaded, so readers get the empty map until the next try.
    loaded_ = true;
    return snapshot_;
  }
  auto fresh = std::make_shared<Map>();
  for (auto& s : *rows) {
    std::string id = s.NodeID;
    (*fresh)[std::move(id)] = std::make_shared<const models::NodeStats>(std::move(s));
  }
  for (auto it = written_.begin(); it != written_.end();) {
    // A write recorded at or after the query's start may be missing from its rows, so it is laid
    // over them and kept for the next reload. With a query begun at 100, a write at 103 stays and
    // one at 97 is dropped.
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

// Null until the first load. While a reload runs the old map is returned whatever its age.
std::shared_ptr<const DatabaseNodeCache::Map> DatabaseNodeCache::AllStatsIfFresh() {
  std::shared_lock lock(mu_);
  if (!loaded_) return nullptr;
  if (reloading_ || Clock::now() - loadedAt_ < maxAge_) return snapshot_;
  return nullptr;
}

// Copies the map but not the statistics, which stay shared and constant.
DatabaseNodeCache::Map DatabaseNodeCache::GetAllStats() {
  return *Snapshot();
}

std::shared_ptr<const models::NodeStats> DatabaseNodeCache::GetStats(const std::string& nodeID) {
  auto snap = Snapshot();
  auto it = snap->find(nodeID);
  return it == snap->end() ? nullptr : it->second;
}

// Stores the row first and changes memory only if the repository reports it stored. s must not be
// null. The row is saved under nodeID whatever NodeID it carries, while the map holds s as given.
base::Status DatabaseNodeCache::SetStats(const std::string& nodeID,
                                         std::shared_ptr<const models::NodeStats> s) {
  models::NodeStats row = *s;
  row.NodeID = nodeID;
  QV_ASSIGN_OR_RETURN(const bool stored, repo_.Upsert(row));
  if (!stored) return base::Ok();
  std::unique_lock lock(mu_);
  // Readers may still hold the old map, so a copy is changed and swapped in.
  auto next = std::make_shared<Map>(*snapshot_);
  (*next)[nodeID] = s;
  snapshot_ = std::move(next);
  // The time is taken after Upsert has returned, so a reload that begins later can rely on its
  // query to see the row.
  written_[nodeID] = {std::move(s), Clock::now()};
  return base::Ok();
}

std::shared_ptr<DatabaseNodeCache> NewDatabaseNodeCache(repository::NodeStatsRepository repo,
                                                        std::shared_ptr<base::Logger> logger,
                                                        DatabaseNodeCache::Clock::duration maxAge) {
  return std::make_shared<DatabaseNodeCache>(std::move(repo), std::move(logger), maxAge);
}

}  // namespace cmd
