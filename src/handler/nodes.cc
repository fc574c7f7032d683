/*
 * Builds the HTTP handlers that list, create, read, change and delete node records. A JSON body
 * goes through a binding table into a request struct and from there into a models::Node, which the
 * repository stores and the answer repeats. A bad id or body ends in 400 and a failed lookup in
 * 404, while other repository failures give 500 with the error's text. The handlers keep no state
 * of their own between requests.
 */
#include "handler/handler.h"
#include "handler/internal/common.h"
#include "http/bind.h"

namespace handler {
namespace {

using internal::BadID;
using internal::PathID;
using internal::Record;

const http::Binding<CreateNodeRequest> kCreateNode{
    {"node_id", "NodeID", &CreateNodeRequest::NodeID, http::Required},
    {"name", "Name", &CreateNodeRequest::Name, http::Required},
    {"host", "Host", &CreateNodeRequest::Host, http::Required},
    {"port", "Port", &CreateNodeRequest::Port},
    {"region", "Region", &CreateNodeRequest::Region},
    {"country", "Country", &CreateNodeRequest::Country},
    {"weight", "Weight", &CreateNodeRequest::Weight},
    {"max_connections", "MaxConnections", &CreateNodeRequest::MaxConnections},
    {"node_group_id", "NodeGroupID", &CreateNodeRequest::NodeGroupID},
};

// No key is required, so a body may carry just the fields to change. The node's id, region,
// country and group are not listed here, so an update leaves them as they are.
const http::Binding<UpdateNodeRequest> kUpdateNode{
    {"name", "Name", &UpdateNodeRequest::Name},
    {"host", "Host", &UpdateNodeRequest::Host},
    {"port", "Port", &UpdateNodeRequest::Port},
    {"weight", "Weight", &UpdateNodeRequest::Weight},
    {"max_connections", "MaxConnections", &UpdateNodeRequest::MaxConnections},
    {"status", "Status", &UpdateNodeRequest::Status},
};

}  // namespace

http::Handler ListNodes(NodeRepository repo) {
  return [repo](const http::Request&) {
    auto nodes = repo.List();
    if (!nodes.ok()) return http::ErrorJson(500, nodes.error().text());
    return internal::DataList(*nodes);
  };
}

http::Handler CreateNode(NodeRepository repo) {
  return [repo](const http::Request& req) {
    CreateNodeRequest body;
    if (auto bound = http::Bind(req.body, kCreateNode, body); !bound.ok())
      return internal::BadBody(bound.error());
    // Zero counts as not given: a body with "port": 0 is stored with 1080, as the default.
    // UpdateNode makes no such substitution.
    if (body.Port == 0) body.Port = 1080;
    if (body.Weight == 0) body.Weight = 100;
    if (body.MaxConnections == 0) body.MaxConnections = 1000;
    models::Node node;
    node.NodeID = body.NodeID;
    node.Name = body.Name;
    node.Host = body.Host;
    node.Port = body.Port;
    node.Region = body.Region;
    node.Country = body.Country;
    node.Weight = body.Weight;
    node.MaxConnections = body.MaxConnections;
    node.NodeGroupID = body.NodeGroupID;
    // The create table has no status key, so a new node starts offline whatever the body holds.
    node.Status = models::kNodeOffline;
    node.WARPStatus = "disconnected";
    if (auto s = repo.Create(node); !s.ok()) return http::ErrorJson(500, s.error().text());
    return Record(201, node);
  };
}

http::Handler GetNode(NodeRepository repo) {
  return internal::GetByID(std::move(repo), "节点不存在");
}

http::Handler UpdateNode(NodeRepository repo) {
  return [repo](const http::Request& req) {
    auto id = PathID(req);
    if (!id) return BadID();
    auto found = repo.FindByID(*id);
    if (!found.ok()) return http::ErrorJson(404, "节点不存在");
    models::Node node = std::move(*found);
    UpdateNodeRequest body;
    if (auto bound = http::Bind(req.body, kUpdateNode, body); !bound.ok())
      return internal::BadBody(bound.error());
    // Only the columns the request changes are written: agents keep writing
    // status, addresses and counts of the same row meanwhile.
    std::vector<std::string_view> columns;
    // An absent value touches neither the record nor the list. A body of {"weight": 50} sets
    // node.Weight to 50 and leaves columns holding just "weight".
    auto set = [&columns](auto& field, const auto& given, std::string_view column) {
      if (!given) return;
      field = *given;
      columns.push_back(column);
    };
    set(node.Name, body.Name, "name");
    set(node.Host, body.Host, "host");
    set(node.Port, body.Port, "port");
    set(node.Weight, body.Weight, "weight");
    set(node.MaxConnections, body.MaxConnections, "max_connections");
    set(node.Status, body.Status, "status");
    if (auto s = repo.Update(node, columns); !s.ok()) {
      // The row can vanish between the lookup above and this write, so the write needs its own
      // 404.
      if (s.error().Is(db::ErrNotFound)) return http::ErrorJson(404, "节点不存在");
      return http::ErrorJson(500, s.error().text());
    }
    return Record(200, node);
  };
}

http::Handler DeleteNode(NodeRepository repo) {
  return internal::DeleteByID(std::move(repo));
}

http::Handler RefreshNodeIP(Logger logger) {
  return [logger](const http::Request& req) {
    // Kept as raw text and not parsed with PathID, so the log and the answer repeat the path
    // segment as it came.
    const std::string segment(req.Param("id"));
    logger->Info("收到刷新 IP 请求", {{"node_id", segment}});
    base::JsonWriter w;
    w.BeginObject().Key("message").String("刷新指令已发送").Key("node_id").String(segment).EndObject();
    return http::Json(200, w.Take());
  };
}

}  // namespace handler
