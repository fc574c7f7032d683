/*
 * Turns the reports that node agents post into database rows and cached statistics. Each factory
 * captures its repositories and logger by value and returns a lambda that binds the JSON body
 * through one of the tables below, logs the report, then writes it. A body that does not bind is
 * answered before anything is logged or stored. The write that the answer vouches for comes first
 * and can fail the request, while later writes are logged on failure and leave the answer at 200.
 * The unlock report has no such deciding write, only a node lookup.
 */
#include "handler/handler.h"
#include "handler/internal/common.h"
#include "http/bind.h"

namespace handler {
namespace {

// Each row ties two spellings of a field's name to the member that receives it.
const http::Binding<AgentHeartbeatRequest> kHeartbeat{
    {"node_id", "NodeID", &AgentHeartbeatRequest::NodeID},
    {"online", "Online", &AgentHeartbeatRequest::Online},
    {"warp_connected", "WARPConnected", &AgentHeartbeatRequest::WARPConnected},
    {"current_ip", "CurrentIP", &AgentHeartbeatRequest::CurrentIP},
    {"ip_region", "IPRegion", &AgentHeartbeatRequest::IPRegion},
    {"connections", "Connections", &AgentHeartbeatRequest::Connections},
    {"traffic_used_gb", "TrafficUsedGB", &AgentHeartbeatRequest::TrafficUsedGB},
    {"unlocks", "Unlocks", &AgentHeartbeatRequest::Unlocks},
    {"cpu_usage", "CPUUsage", &AgentHeartbeatRequest::CPUUsage},
    {"memory_usage", "MemoryUsage", &AgentHeartbeatRequest::MemoryUsage},
    {"network_in_mbps", "NetworkInMbps", &AgentHeartbeatRequest::NetworkInMbps},
    {"network_out_mbps", "NetworkOutMbps", &AgentHeartbeatRequest::NetworkOutMbps},
};

const http::Binding<UnlockEntry> kUnlockEntry{
    {"unlocked", "Unlocked", &UnlockEntry::Unlocked},
    {"region", "Region", &UnlockEntry::Region},
};

// The fourth element describes the values of the map, so each service's object is bound through
// kUnlockEntry. Objects in one file are initialised in order of definition, which is why that
// table stands above this one.
const http::Binding<ReportUnlockStatusRequest> kUnlockReport{
    {"node_id", "NodeID", &ReportUnlockStatusRequest::NodeID},
    {"unlocks", "Unlocks", &ReportUnlockStatusRequest::Unlocks, kUnlockEntry},
};

const http::Binding<ReportIPChangeRequest> kIPChange{
    {"node_id", "NodeID", &ReportIPChangeRequest::NodeID},
    {"old_ip", "OldIP", &ReportIPChangeRequest::OldIP},
    {"new_ip", "NewIP", &ReportIPChangeRequest::NewIP},
    {"success", "Success", &ReportIPChangeRequest::Success},
    {"reason", "Reason", &ReportIPChangeRequest::Reason},
};

// Renders the report for the log line, with services in the map's sorted order. One service "a",
// unlocked in "US", gives {"a":{"unlocked":true,"region":"US"}}; an empty map gives {}.
std::string UnlocksJson(const std::map<std::string, UnlockEntry>& unlocks) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [service, e] : unlocks) {
    w.Key(service).BeginObject().Key("unlocked").Bool(e.Unlocked).Key("region").String(e.Region).EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

http::Handler AgentHeartbeat(NodeRepository repo, std::shared_ptr<scheduler::NodeCache> cache,
                             Logger logger) {
  return [repo, cache, logger](const http::Request& req) {
    AgentHeartbeatRequest body;
    if (auto bound = http::Bind(req.body, kHeartbeat, body); !bound.ok())
      return internal::BadBody(bound.error());
    logger->Info("收到心跳", {{"node_id", body.NodeID}, {"online", body.Online}, {"ip", body.CurrentIP}});
    // No lookup comes first, unlike in the other two handlers, so the outcome for an unknown
    // node_id rests on what UpdateStatus returns.
    if (auto s = repo.UpdateStatus(body.NodeID,
                                   std::string(body.Online ? models::kNodeOnline : models::kNodeOffline),
                                   body.WARPConnected ? "connected" : "disconnected");
        !s.ok()) {
      // The agent must not take an unrecorded heartbeat for a recorded one: it
      // sends every figure again with its next heartbeat, so the other writes
      // are not tried against a database that just failed.
      logger->Error("更新节点状态失败", {base::Err(s.error())});
      return http::ErrorJson(503, "数据库不可用");
    }
    // A heartbeat without an address leaves the stored one alone, and a region that arrives
    // without an address is not written either.
    if (!body.CurrentIP.empty()) {
      if (auto s = repo.UpdateIP(body.NodeID, body.CurrentIP, body.IPRegion); !s.ok()) {
        logger->Error("更新节点 IP 失败", {base::Err(s.error())});
      }
    }
    if (auto s = repo.UpdateConnections(body.NodeID, body.Connections); !s.ok()) {
      logger->Error("更新节点连接数失败", {base::Err(s.error())});
    }
    // A new object for each heartbeat, filled completely before the cache receives it, so readers
    // of the cache do not meet half-written figures.
    auto stats = std::make_shared<models::NodeStats>();
    stats->NodeID = body.NodeID;
    stats->CPUUsage = body.CPUUsage;
    stats->MemoryUsage = body.MemoryUsage;
    stats->NetworkInMbps = body.NetworkInMbps;
    stats->NetworkOutMbps = body.NetworkOutMbps;
    stats->Connections = body.Connections;
    // The server's clock at receipt, not a time sent by the agent.
    stats->LastUpdate = base::Time::Now();
    if (auto s = cache->SetStats(body.NodeID, std::move(stats)); !s.ok()) {
      logger->Error("更新节点统计失败", {{"node_id", body.NodeID}, base::Err(s.error())});
    }
    return http::Json(200, R"({"commands":[],"message":"心跳已接收"})");
  };
}

http::Handler ReportUnlockStatus(UnlockStatusRepository unlockRepo, NodeRepository nodeRepo, Logger logger) {
  return [unlockRepo, nodeRepo, logger](const http::Request& req) {
    ReportUnlockStatusRequest body;
    if (auto bound = http::Bind(req.body, kUnlockReport, body); !bound.ok())
      return internal::BadBody(bound.error());
    logger->Info("收到解锁状态上报",
                 {{"node_id", body.NodeID}, base::Field::Json("unlocks", UnlocksJson(body.Unlocks))});
    // Agents know the node by its string id, while unlock rows are keyed by the node row's own ID.
    auto node = nodeRepo.FindByNodeID(body.NodeID);
    if (!node.ok()) return http::ErrorJson(404, "节点不存在");
    for (const auto& [service, e] : body.Unlocks) {
      // One write per service, without a common transaction: a failure is logged and the remaining
      // services are still tried. Services missing from the report are not touched, and an empty
      // report writes nothing yet still answers 200.
      if (auto s = unlockRepo.Upsert(node->ID, service, e.Unlocked, e.Region); !s.ok()) {
        logger->Error("更新解锁状态失败", {{"service", service}, base::Err(s.error())});
      }
    }
    return http::Message(200, "解锁状态已更新");
  };
}

http::Handler ReportIPChange(NodeRepository nodeRepo, IPChangeLogRepository logRepo, Logger logger) {
  return [nodeRepo, logRepo, logger](const http::Request& req) {
    ReportIPChangeRequest body;
    if (auto bound = http::Bind(req.body, kIPChange, body); !bound.ok())
      return internal::BadBody(bound.error());
    logger->Info("收到 IP 变更上报", {{"node_id", body.NodeID},
                                      {"old_ip", body.OldIP},
                                      {"new_ip", body.NewIP},
                                      {"success", body.Success}});
    auto node = nodeRepo.FindByNodeID(body.NodeID);
    if (!node.ok()) return http::ErrorJson(404, "节点不存在");
    // Failed changes are recorded too, with Success false and the agent's Reason, so the log holds
    // attempts as well as completed changes.
    models::IPChangeLog entry;
    entry.NodeID = node->ID;
    entry.OldIP = body.OldIP;
    entry.NewIP = body.NewIP;
    entry.Reason = body.Reason;
    entry.Success = body.Success;
    // "IP 变更已记录" must not be answered for a change that was not recorded.
    if (auto s = logRepo.Create(entry); !s.ok()) {
      logger->Error("记录 IP 变更失败", {{"node_id", body.NodeID}, base::Err(s.error())});
      return http::ErrorJson(500, s.error().text());
    }
    // Only a successful change that names a new address moves the node's row; otherwise the row
    // keeps its present address.
    if (body.Success && !body.NewIP.empty()) {
      // The report carries no region, hence the empty argument. A failure is only logged because
      // the log entry already exists, and a resent report would add a second one.
      if (auto s = nodeRepo.UpdateIP(body.NodeID, body.NewIP, ""); !s.ok()) {
        logger->Error("更新节点 IP 失败", {base::Err(s.error())});
      }
    }
    return http::Message(200, "IP 变更已记录");
  };
}

}  // namespace handler
