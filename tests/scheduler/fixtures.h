// In-memory collaborators of the scheduler: a node list and a statistics map.
// ListOnline gives the nodes whose status is "online".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "scheduler/scheduler.h"

namespace schedtest {

// One mutex guards the list and the injected error, and lookups hand out copies, so selections
// from several threads can run while a test keeps its own node values.
class MemoryNodeRepository : public scheduler::NodeRepository {
 public:
  // Replaces the whole list, including any status changed since; an error set by Fail stays in
  // force.
  void Set(std::vector<models::Node> nodes) {
    std::lock_guard lock(mu_);
    nodes_ = std::move(nodes);
  }
  // Affects ListOnline alone, and lasts for the life of the object.
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  base::Result<models::Node> FindByNodeID(const std::string& nodeID) override {
    std::lock_guard lock(mu_);
    for (const auto& n : nodes_) {
      if (n.NodeID == nodeID) return n;
    }
    return base::Error::New("record not found");
  }
  // Keeps the order given to Set, which the selector tests rely on when nodes tie.
  base::Result<std::vector<models::Node>> ListOnline() override {
    std::lock_guard lock(mu_);
    if (err_) return *err_;
    std::vector<models::Node> online;
    for (const auto& n : nodes_) {
      if (n.Status == models::kNodeOnline) online.push_back(n);
    }
    return online;
  }
  // An unknown ID changes nothing and still reports success.
  base::Status UpdateConnections(const std::string& nodeID, int64_t connections) override {
    std::lock_guard lock(mu_);
    for (auto& n : nodes_) {
      if (n.NodeID == nodeID) n.CurrentConnections = connections;
    }
    return base::Ok();
  }
  // Tests and changes the status under one lock, and returns true only if a node went from online
  // to offline.
  base::Result<bool> SetOfflineIfSilent(const std::string& nodeID, const base::Time& heardBefore) override {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (auto& n : nodes_) {
      if (n.NodeID != nodeID || n.Status != models::kNodeOnline) continue;
      // A heartbeat exactly at heardBefore still counts as heard, while a node with no heartbeat
      // at all counts as silent. With a cutoff 5 seconds ago, one heard 10 seconds ago goes
      // offline.
      if (n.LastHeartbeat && !(*n.LastHeartbeat < heardBefore)) continue;
      n.Status = std::string(models::kNodeOffline);
      changed = true;
    }
    return changed;
  }

 private:
  std::mutex mu_;
  std::vector<models::Node> nodes_;
  std::optional<base::Error> err_;
};

// Entries are shared pointers to const statistics. SetStats swaps the pointer under the exclusive
// lock, so a reader holding the old entry keeps a valid, unchanged record.
class MemoryNodeCache : public scheduler::NodeCache {
 public:
  std::map<std::string, std::shared_ptr<const models::NodeStats>> GetAllStats() override {
    std::shared_lock lock(mu_);
    return stats_;
  }
  // Null means that nothing was stored under this ID.
  std::shared_ptr<const models::NodeStats> GetStats(const std::string& nodeID) override {
    std::shared_lock lock(mu_);
    auto it = stats_.find(nodeID);
    return it == stats_.end() ? nullptr : it->second;
  }
  base::Status SetStats(const std::string& nodeID, std::shared_ptr<const models::NodeStats> stats) override {
    std::unique_lock lock(mu_);
    stats_[nodeID] = std::move(stats);
    return base::Ok();
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const models::NodeStats>> stats_;
};

// A port of 127.0.0.1 bound and not listening, held for the life of the
// object: connections to it are refused, and no other program takes it meanwhile.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so the kernel picks a free one; getsockname then reads back which.
    // There is no listen call, which is why connections are refused.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind failed");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  // A copy would close the same descriptor twice.
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The defaults make a node eligible: online, with 0 of 1000 connections in use. LastHeartbeat is
// left unset.
inline models::Node MakeNode(std::string id, int64_t weight, int64_t maxConn = 1000, int64_t curConn = 0) {
  models::Node n;
  n.NodeID = std::move(id);
  n.Host = "10.0.0.1";
  n.Port = 1080;
  n.Weight = weight;
  n.MaxConnections = maxConn;
  n.CurrentConnections = curConn;
  n.Status = "online";
  return n;
}

}  // namespace schedtest
