#include "handler/handler.h"
#include "handler/internal/common.h"
#include "http/bind.h"

namespace handler {
namespace {

using internal::BadID;
using internal::PathID;
using internal::Record;
using models::IPRefreshRule;

// Rules are bound onto the record itself: every key of its JSON form may be
// sent; on update the `id` of the body is overruled by the path.
const http::Binding<IPRefreshRule> kRule{
    {"id", "ID", &IPRefreshRule::ID},
    {"node_group_id", "NodeGroupID", &IPRefreshRule::NodeGroupID},
    {"trigger_type", "TriggerType", &IPRefreshRule::TriggerType},
    {"trigger_value", "TriggerValue", &IPRefreshRule::TriggerValue},
    {"cooldown", "Cooldown", &IPRefreshRule::Cooldown},
    {"enabled", "Enabled", &IPRefreshRule::Enabled},
    {"created_at", "CreatedAt", &IPRefreshRule::CreatedAt},
    {"updated_at", "UpdatedAt", &IPRefreshRule::UpdatedAt},
};

// The columns a rule PUT writes, by the field the body gives (the id is the
// row's key, updated_at the time of the write).
constexpr std::pair<std::string_view, std::string_view> kRuleColumns[] = {
    {"NodeGroupID", "node_group_id"}, {"TriggerType", "trigger_type"}, {"TriggerValue", "trigger_value"},
    {"Cooldown", "cooldown"},         {"Enabled", "enabled"},          {"CreatedAt", "created_at"},
};

}  // namespace

http::Handler ListRules(IPRefreshRuleRepository repo) {
  return [repo](const http::Request&) {
    auto rules = repo.List();
    if (!rules.ok()) return http::ErrorJson(500, rules.error().text());
    return internal::DataList(*rules);
  };
}

http::Handler CreateRule(IPRefreshRuleRepository repo) {
  return [repo](const http::Request& req) {
    IPRefreshRule rule;
    http::Presence present;
    if (auto bound = http::Bind(req.body, kRule, rule, &present); !bound.ok())
      return internal::BadBody(bound.error());
    if (auto s = repo.Create(rule, present.Has("Enabled")); !s.ok())
      return http::ErrorJson(500, s.error().text());
    return Record(201, rule);
  };
}

http::Handler GetRule(IPRefreshRuleRepository repo) {
  return internal::GetByID(std::move(repo), "规则不存在");
}

http::Handler UpdateRule(IPRefreshRuleRepository repo) {
  return [repo](const http::Request& req) {
    auto id = PathID(req);
    if (!id) return BadID();
    auto found = repo.FindByID(*id);
    if (!found.ok()) return http::ErrorJson(404, "规则不存在");
    IPRefreshRule rule = std::move(*found);
    const std::optional<uint64_t> groupBefore = rule.NodeGroupID;
    http::Presence present;
    if (auto bound = http::Bind(req.body, kRule, rule, &present); !bound.ok())
      return internal::BadBody(bound.error());
    // The path names the rule: an `id` in the body never moves the write to
    // another row, nor creates one.
    rule.ID = *id;
    // Only the columns the body gives are written (updated_at is always
    // refreshed); a null node_group_id gives no value but clears the field.
    std::vector<std::string_view> columns;
    for (const auto& [field, column] : kRuleColumns) {
      if (present.Has(field)) columns.push_back(column);
    }
    if (!present.Has("NodeGroupID") && rule.NodeGroupID != groupBefore) columns.emplace_back("node_group_id");
    if (auto s = repo.Update(rule, columns); !s.ok()) {
      if (s.error().Is(db::ErrNotFound)) return http::ErrorJson(404, "规则不存在");
      return http::ErrorJson(500, s.error().text());
    }
    return Record(200, rule);
  };
}

http::Handler DeleteRule(IPRefreshRuleRepository repo) {
  return internal::DeleteByID(std::move(repo));
}

}  // namespace handler
