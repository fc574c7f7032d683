#include "cmd/scheduler/glue.h"

#include "base/bcrypt.h"
#include "models/models.h"

namespace cmd {

std::pair<uint64_t, bool> SimpleAuthenticator::Authenticate(const std::string& username,
                                                            const std::string& password) {
  auto user = userRepo_.FindByUsername(username);
  if (!user.ok()) return {0, false};
  if (!base::VerifyPassword(user->PasswordHash, password)) return {0, false};
  if (user->Status != models::kUserActive) return {0, false};
  return {user->ID, true};
}

std::shared_ptr<SimpleAuthenticator> NewSimpleAuthenticator(repository::UserRepository userRepo) {
  return std::make_shared<SimpleAuthenticator>(std::move(userRepo));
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

std::shared_ptr<BackendSelector> NewBackendSelector(std::shared_ptr<scheduler::NodeRepository> nodeRepo,
                                                    std::shared_ptr<scheduler::Selector> selector,
                                                    std::shared_ptr<base::Logger> logger) {
  return std::make_shared<BackendSelector>(std::move(nodeRepo), std::move(selector), std::move(logger));
}

std::map<std::string, std::shared_ptr<const models::NodeStats>> MemoryNodeCache::GetAllStats() {
  std::shared_lock lock(mu_);
  return stats_;
}

std::shared_ptr<const models::NodeStats> MemoryNodeCache::GetStats(const std::string& nodeID) {
  std::shared_lock lock(mu_);
  auto it = stats_.find(nodeID);
  return it == stats_.end() ? nullptr : it->second;
}

void MemoryNodeCache::SetStats(const std::string& nodeID, std::shared_ptr<const models::NodeStats> s) {
  std::unique_lock lock(mu_);
  stats_[nodeID] = std::move(s);
}

std::shared_ptr<MemoryNodeCache> NewMemoryNodeCache() {
  return std::make_shared<MemoryNodeCache>();
}

}  // namespace cmd
