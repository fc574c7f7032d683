// The glue between the SOCKS5 front, the node scheduler and the repositories: the
// only place that knows all three.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "repository/repository.h"
#include "scheduler/scheduler.h"
#include "socks5/socks5.h"

namespace cmd {

// Checks a user name and password against the user table: bcrypt hash and the
// status models::kUserActive.
class SimpleAuthenticator : public socks5::Authenticator {
 public:
  explicit SimpleAuthenticator(repository::UserRepository userRepo) : userRepo_(std::move(userRepo)) {}
  std::pair<uint64_t, bool> Authenticate(const std::string& username, const std::string& password) override;

 private:
  repository::UserRepository userRepo_;
};

std::shared_ptr<SimpleAuthenticator> NewSimpleAuthenticator(repository::UserRepository userRepo);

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

 private:
  std::shared_ptr<scheduler::NodeRepository> nodeRepo_;  // held; no operation uses it
  std::shared_ptr<scheduler::Selector> selector_;
  std::shared_ptr<base::Logger> logger_;
};

std::shared_ptr<BackendSelector> NewBackendSelector(std::shared_ptr<scheduler::NodeRepository> nodeRepo,
                                                    std::shared_ptr<scheduler::Selector> selector,
                                                    std::shared_ptr<base::Logger> logger);

// The in-memory node statistics, keyed by the node's text id. A stored record is
// never changed in place: a new report replaces it.
class MemoryNodeCache : public scheduler::NodeCache {
 public:
  std::map<std::string, std::shared_ptr<const models::NodeStats>> GetAllStats() override;
  std::shared_ptr<const models::NodeStats> GetStats(const std::string& nodeID) override;
  void SetStats(const std::string& nodeID, std::shared_ptr<const models::NodeStats> stats) override;

 private:
  std::map<std::string, std::shared_ptr<const models::NodeStats>> stats_;
  std::shared_mutex mu_;
};

std::shared_ptr<MemoryNodeCache> NewMemoryNodeCache();

}  // namespace cmd
