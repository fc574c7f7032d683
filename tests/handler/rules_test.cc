// The IP-refresh rule endpoints over HTTP.
#include "fixture.h"

namespace apitest {
namespace {

using Rules = ApiFixture;

// CreateDefaults compares this whole vector with the keys of an answer, so a missing, extra or
// moved key fails the test.
const std::vector<std::string> kRuleKeys = {"id",       "node_group_id", "trigger_type", "trigger_value",
                                            "cooldown", "enabled",       "created_at",   "updated_at"};

// Covers what a create fills in, what it keeps from the body and what it refuses. The row count at
// the end ties these together: only the accepted bodies may have left a row.
TEST_F(Rules, CreateDefaults) {
  EXPECT_EQ(Call("GET", "/api/v1/rules").body, R"({"data":[]})");

  // One body and the values expected back. A cooldown of 0 counts as not given and becomes 300,
  // but -1 is kept, and enabled false stays false instead of turning into the default true. Field
  // names match in any letter case, as the COOLDOWN body shows.
  struct Case {
    const char* body;
    const char* triggerType;
    int64_t cooldown;
    bool enabled;
  } cases[] = {
      {"{}", "", 300, true},
      {R"({"enabled":false,"cooldown":0})", "", 300, false},
      {R"({"enabled":true,"cooldown":-1,"trigger_type":"ip_blocked","trigger_value":"3"})", "ip_blocked", -1,
       true},
      {R"({"Enabled":false,"COOLDOWN":60})", "", 60, false},
      {R"({"enabled":null})", "", 300, true},  // null gives no value: the column default applies
  };
  // Each pass leaves its rule in the table, and the list size checked after the loop depends on
  // that.
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/v1/rules", c.body);
    ASSERT_EQ(r.status, 201) << c.body << " " << r.body;
    auto o = r.Object();
    EXPECT_EQ(Keys(o), kRuleKeys);
    EXPECT_EQ(o.at("trigger_type"), c.triggerType) << c.body;
    EXPECT_EQ(o.at("cooldown"), c.cooldown) << c.body;
    EXPECT_EQ(o.at("enabled"), c.enabled) << c.body;
    EXPECT_TRUE(o.at("node_group_id").is_null());
    // What was answered is what was stored.
    EXPECT_TRUE(SameRecord(
        Call("GET", "/api/v1/rules/" + std::to_string(o.at("id").to_number<uint64_t>())).body, r.body));
  }
  // Five bodies were accepted, so the list holds five rules.
  EXPECT_EQ(Call("GET", "/api/v1/rules").Object().at("data").as_array().size(), std::size(cases));

  // id and timestamps of the body are kept.
  auto given = Call(
      "POST", "/api/v1/rules",
      R"({"id":42,"node_group_id":3,"created_at":"2020-01-02T03:04:05Z","updated_at":"2020-01-02T03:04:05Z"})");
  ASSERT_EQ(given.status, 201) << given.body;
  auto stored = repos_->IPRefreshRule.FindByID(42);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->NodeGroupID, 3u);
  // 1577934245 is 2020-01-02T03:04:05Z in Unix seconds, the created_at of the body.
  EXPECT_EQ(stored->CreatedAt, base::Time::FromUnix(1577934245));
  // Id 42 was stored just above, so the insert collides. The failure comes from the database and
  // not from decoding, hence 500 and not 400.
  auto taken = Call("POST", "/api/v1/rules", R"({"id":42})");
  EXPECT_EQ(taken.status, 500) << "an id that is taken";

  // Each body fails to decode for its own reason: no text, broken JSON, text for a number, a
  // number for a bool, a negative unsigned id and a text that is no time.
  for (const char* body : {"", "{bad", R"({"cooldown":"5"})", R"({"enabled":1})", R"({"id":-1})",
                           R"({"created_at":"yesterday"})"}) {
    auto r = Call("POST", "/api/v1/rules", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
  }
  // Five table cases and the rule with id 42 make 6. Neither the taken id nor an undecodable body
  // added a row.
  EXPECT_EQ(Count("ip_refresh_rules"), static_cast<int64_t>(std::size(cases)) + 1);
}

// Works on three equal rules with the ids 1 to 3. Each block changes a different one, so the later
// checks of rule 1 still find the trigger type "t".
TEST_F(Rules, Update) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/rules",
                   R"({"trigger_type":"t","trigger_value":"v","node_group_id":2,"cooldown":60})")
                  .status,
              201);
  }
  // Reads the row through the repository, so the checks see what was stored and not what the
  // handler answered.
  auto get = [&](uint64_t id) { return repos_->IPRefreshRule.FindByID(id); };

  auto zero = Call("PUT", "/api/v1/rules/1", R"({"cooldown":0})");
  ASSERT_EQ(zero.status, 200) << zero.body;
  // The same 0 that a create turns into 300 is stored as it is here.
  EXPECT_EQ(get(1)->Cooldown, 0) << "no default on update";

  // Only enabled is named, so the other four columns must keep the values of the create.
  auto disabled = Call("PUT", "/api/v1/rules/2", R"({"enabled":false})");
  ASSERT_EQ(disabled.status, 200);
  auto r2 = get(2);
  EXPECT_FALSE(r2->Enabled);
  EXPECT_EQ(r2->TriggerType, "t");
  EXPECT_EQ(r2->TriggerValue, "v");
  EXPECT_EQ(r2->Cooldown, 60);
  EXPECT_EQ(r2->NodeGroupID, 2u);

  // Rule 2 was created in group 2. A null here is a value of its own, unlike an absent field,
  // which left the group alone in the step before.
  ASSERT_EQ(Call("PUT", "/api/v1/rules/2", R"({"node_group_id":null})").status, 200);
  EXPECT_FALSE(get(2)->NodeGroupID.has_value()) << "null clears the group";
  EXPECT_EQ(get(2)->TriggerType, "t");

  // The path names the rule: an id in the body is ignored (the body's own tests
  // on both databases are in RulesBoth.PathIDWins).
  auto moved = Call("PUT", "/api/v1/rules/3", R"({"id":7,"trigger_type":"moved"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.Object().at("id"), 3);
  EXPECT_EQ(get(3)->TriggerType, "moved");
  // The body's id 7 must neither rename rule 3 nor add a rule.
  EXPECT_FALSE(get(7).ok());
  EXPECT_EQ(Count("ip_refresh_rules"), 3);

  // The rule is looked up before the body is read, so even a broken body gets 404 and not 400.
  for (const char* body : {"", "{}", "{bad", R"({"cooldown":"x"})"}) {
    auto r = Call("PUT", "/api/v1/rules/999", body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, R"({"error":"规则不存在"})");
  }
  EXPECT_EQ(Call("PUT", "/api/v1/rules/x", "{}").body, R"({"error":"无效的 ID"})");
  // trigger_type is valid and stands before the bad cooldown, so it may already be decoded when
  // the error comes. The row must still hold "t".
  auto bad = Call("PUT", "/api/v1/rules/1", R"({"trigger_type":"half","cooldown":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(get(1)->TriggerType, "t") << "a half-decoded body writes nothing";
  EXPECT_EQ(Count("ip_refresh_rules"), 3);
}

// Deleting is idempotent: an id without a rule gets the same 200 as a real one, while reading it
// is 404.
TEST_F(Rules, DeleteAndMissing) {
  auto del = Call("DELETE", "/api/v1/rules/999");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"删除成功"})");
  auto missing = Call("GET", "/api/v1/rules/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"规则不存在"})");

  // The first rule of the empty table gets id 1, which the paths below rely on.
  ASSERT_EQ(Call("POST", "/api/v1/rules", "{}").status, 201);
  EXPECT_EQ(Call("DELETE", "/api/v1/rules/1").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/rules/1").status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/rules").body, R"({"data":[]})");
}

// ---- on both databases

class RulesBoth : public BothFixture {};
// Runs each RulesBoth test once per entry of kBothDialects. Without it the TEST_P bodies would run
// on no database.
INSTANTIATE_TEST_SUITE_P(Both, RulesBoth, kBothDialects, DialectName);

TEST_P(RulesBoth, CreateReadUpdateDelete) {
  auto created = Call("POST", "/api/v1/rules", R"({"enabled":false,"cooldown":0,"trigger_type":"t"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto o = created.Object();
  EXPECT_EQ(o.at("enabled"), false);
  // The create default replaces 0 on both databases. The update further down stores the same 0
  // unchanged.
  EXPECT_EQ(o.at("cooldown"), 300);
  const std::string path = "/api/v1/rules/" + std::to_string(o.at("id").to_number<uint64_t>());
  EXPECT_TRUE(SameRecord(Call("GET", path).body, created.body));

  auto defaults = Call("POST", "/api/v1/rules", "{}").Object();
  EXPECT_EQ(defaults.at("enabled"), true);
  EXPECT_TRUE(defaults.at("node_group_id").is_null());

  auto updated = Call("PUT", path, R"({"cooldown":0,"node_group_id":5})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto stored = Call("GET", path).Object();
  EXPECT_EQ(stored.at("cooldown"), 0);
  EXPECT_EQ(stored.at("node_group_id"), 5) << "rules have no foreign key";
  EXPECT_EQ(stored.at("trigger_type"), "t");
  EXPECT_EQ(Call("GET", "/api/v1/rules").Object().at("data").as_array().size(), 2u);

  // 33 characters are too long for the PostgreSQL column, so the insert fails there, while the
  // other database stores them. It comes after the list check, which expects exactly two rules.
  auto longType = Call("POST", "/api/v1/rules", R"({"trigger_type":")" + std::string(33, 't') + R"("})");
  EXPECT_EQ(longType.status, pg() ? 500 : 201) << longType.body;

  EXPECT_EQ(Call("DELETE", path).status, 200);
  EXPECT_EQ(Call("GET", path).status, 404);
}

TEST_P(RulesBoth, PathIDWins) {
  for (const char* type : {"one", "two"}) {
    ASSERT_EQ(
        Call("POST", "/api/v1/rules", std::string(R"({"trigger_type":")") + type + R"(","cooldown":60})")
            .status,
        201);
  }
  const auto stored = [&](uint64_t id) { return repos_->IPRefreshRule.FindByID(id); };
  // A copy of rule 2 from before the updates. The first body below names id 2, and the copy shows
  // later that this rule did not change.
  const auto two = stored(2);
  ASSERT_TRUE(two.ok());

  // An id of another rule, of no rule, and 0: each body updates the path's rule only.
  struct Case {
    const char* body;
    const char* type;
  } cases[] = {
      {R"({"id":2,"trigger_type":"not two"})", "not two"},
      {R"({"id":99,"trigger_type":"not 99"})", "not 99"},
      {R"({"ID":0,"trigger_type":"not 0"})", "not 0"},
  };
  // The updates run one after another on rule 1, so it ends with the type "not 0", which the last
  // checks expect.
  for (const auto& c : cases) {
    auto r = Call("PUT", "/api/v1/rules/1", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(r.Object().at("id"), 1) << c.body;
    EXPECT_EQ(r.Object().at("trigger_type"), c.type);
    auto one = stored(1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->TriggerType, c.type);
    EXPECT_EQ(one->Cooldown, 60) << "the other columns kept";
    EXPECT_TRUE(SameRecord(Call("GET", "/api/v1/rules/1").body, r.body)) << "answered as stored";
  }
  EXPECT_TRUE(SameRecord(models::ToJson(*stored(2)), models::ToJson(*two))) << "rule 2 untouched";
  EXPECT_FALSE(stored(99).ok());
  EXPECT_FALSE(stored(0).ok());

  // A path id without a rule creates nothing, whatever id the body names.
  for (const char* body : {R"({"id":1,"trigger_type":"x"})", R"({"id":50})", "{}"}) {
    auto r = Call("PUT", "/api/v1/rules/50", body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, R"({"error":"规则不存在"})");
  }
  EXPECT_FALSE(stored(50).ok());
  // Rule 1 was named by a body sent to path 50 and must not have taken its "x".
  EXPECT_EQ(stored(1)->TriggerType, "not 0");
  EXPECT_EQ(Count("ip_refresh_rules"), 2);
}

}  // namespace
}  // namespace apitest
