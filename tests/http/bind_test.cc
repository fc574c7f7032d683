// Body binding and path ids: the texts handlers answer with.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "http/bind.h"
#include "http/router.h"

namespace {

// Feeds JSON texts to http::Bind through tables that tie keys to struct members, then checks the
// returned status text and the filled struct. The tables are constants shared by several tests or
// local to one. Failing bodies are mostly compared with the complete error text, so a change of
// wording in the binder must be repeated here. Successful binds start from a default or a
// prefilled struct, which shows what a body overwrites and what it leaves alone. The closing test
// covers http::ParseID and shares nothing with the rest.
struct CreateUser {
  std::string Username;
  std::string Password;
  int64_t TrafficQuota = 0;
  std::optional<uint64_t> NodeGroupID;
};

// In a row, the first name is matched against JSON keys and printed by decode errors; the second
// is printed by validation lines and asked of http::Presence. A string sent for the quota is
// reported as `traffic_quota`, while a missing user name is reported as `Username`.
const http::Binding<CreateUser> kCreateUser{
    {"username", "Username", &CreateUser::Username, http::Required},
    {"password", "Password", &CreateUser::Password, http::Required},
    {"traffic_quota", "TrafficQuota", &CreateUser::TrafficQuota},
    {"node_group_id", "NodeGroupID", &CreateUser::NodeGroupID},
};

// The error text of a failed binding, or `ok` for a success.
std::string Text(const base::Status& s, const std::string& ok = "") {
  return s.ok() ? ok : s.error().text();
}

// Binds into a new CreateUser, so one case cannot leave values behind for the next. The struct is
// copied to `out` after a failure too, so callers check the status before they read the fields.
base::Status BindUser(const std::string& body, CreateUser* out = nullptr) {
  CreateUser u;
  auto s = http::Bind(body, kCreateUser, u);
  if (out != nullptr) *out = u;
  return s;
}

// Offsets in the wanted texts count bytes from zero. In `{"username" "a"}` the brace is 0, the
// quoted key fills 1 to 10, the space is 11 and the unexpected quote is 12. In
// `{"traffic_quota":01}` the 0 at 17 is already a complete number, so the 1 at 18 is the character
// complained of.
TEST(Bind, FailureTexts) {
  const std::string kOk = "";
  struct Case {
    std::string body;
    // Several missing required fields give one line each, in table order. Numbers may be printed
    // in another form than they were sent: 1e2 is reported as 100. The range rows sit at the
    // edges: 9223372036854775808 is one more than int64 holds, while the last success row uses the
    // largest int64 and uint64.
    std::string want;  // "" for success
  } cases[] = {
      {"", "EOF"},
      {"   \r\n\t", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"username":"a")", "unexpected EOF"},
      {R"({"username":)", "unexpected EOF"},
      {R"({"username":"a)", "unexpected EOF"},
      {R"(  {"username":"a","password":"b","traffic_quota":12)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"x", "invalid character 'x' at offset 0: expected the beginning of a value"},
      {R"({"username" "a"})", "invalid character '\"' at offset 12: expected ':' after an object key"},
      {"{x}", "invalid character 'x' at offset 1: expected a string key or '}'"},
      {R"({"username":"a",})", "invalid character '}' at offset 16: expected a string key"},
      {R"({"username":"a" "password":"b"})",
       "invalid character '\"' at offset 16: expected ',' or '}' after an object member"},
      {R"({"traffic_quota":[1 2]})",
       "invalid character '2' at offset 20: expected ',' or ']' after an array element"},
      {R"({"username":nul})", "invalid character '}' at offset 15: in literal null: expected 'l'"},
      {R"({"traffic_quota":-x})", "invalid character 'x' at offset 18: expected a digit in a number"},
      {R"({"traffic_quota":1.})",
       "invalid character '}' at offset 19: expected a digit after the decimal point"},
      {R"({"traffic_quota":01})",
       "invalid character '1' at offset 18: expected ',' or '}' after an object member"},
      {"{\"username\":\"a\nb\"}",
       "invalid character '\\n' at offset 14: control characters in a string must be escaped"},
      {R"({"username":"\q"})", "invalid character 'q' at offset 14: not a valid escape in a string"},
      {"{\"username\":\"\xff\"}", "invalid UTF-8 byte 0xff at offset 13 in a string"},
      {"{\"username\":\xc3\xa9}",
       "invalid character '\xc3\xa9' at offset 12: expected the beginning of a value"},
      // Wrong kinds and ranges.
      {R"({"traffic_quota":"5"})", "cannot decode string into field traffic_quota of type int64"},
      {R"({"traffic_quota":1.5})", "cannot decode number 1.5 into field traffic_quota of type int64"},
      {R"({"traffic_quota":1e2})", "cannot decode number 100 into field traffic_quota of type int64"},
      {R"({"traffic_quota":9223372036854775808})",
       "cannot decode number 9223372036854775808 into field traffic_quota of type int64"},
      {R"({"node_group_id":-1})", "cannot decode number -1 into field node_group_id of type uint64"},
      {R"({"username":5})", "cannot decode number 5 into field username of type text"},
      {R"({"username":{}})", "cannot decode object into field username of type text"},
      {R"({"username":true})", "cannot decode bool into field username of type text"},
      {"[]", "cannot decode array into the request body, which must be an object"},
      {"\"x\"", "cannot decode string into the request body, which must be an object"},
      {"12", "cannot decode number into the request body, which must be an object"},
      {"null",
       "Key: 'Username' Error:Field validation for 'Username' failed on the 'required' tag\n"
       "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      // Validation.
      {R"({"username":"a"})",
       "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {R"({})",
       "Key: 'Username' Error:Field validation for 'Username' failed on the 'required' tag\n"
       "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {R"({"username":"","password":"p"})",
       "Key: 'Username' Error:Field validation for 'Username' failed on the 'required' tag"},
      // Only the first value counts.
      {R"({"username":"u","password":"p"} garbage)", kOk},
      {R"({"username":"u","password":"p"}{)", kOk},
      {R"({"username":"u","password":"p","traffic_quota":9223372036854775807,"node_group_id":18446744073709551615})",
       kOk},
  };
  for (const auto& c : cases) {
    auto s = BindUser(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.body << " → " << Text(s);
    } else {
      // The filler makes a body that bound by mistake show up as `<bound>` in the failure output.
      EXPECT_EQ(Text(s, "<bound>"), c.want) << c.body;
    }
  }
}

TEST(Bind, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  CreateUser u;
  // The unknown key holds an array with an object inside, so ignoring it means stepping over a
  // whole nested value.
  ASSERT_TRUE(BindUser(R"({"USERNAME":"u","Password":"p","TRAFFIC_quota":7,"extra":[1,{"a":2}]})", &u).ok());
  EXPECT_EQ(u.Username, "u");
  EXPECT_EQ(u.Password, "p");
  EXPECT_EQ(u.TrafficQuota, 7);
}

// The two keys bound to these members differ only in case, which is what lets exact and
// case-insensitive matching disagree.
struct Twins {
  std::string Lower;
  std::string Upper;
};

TEST(Bind, ExactKeyIsPreferredOverCaseInsensitiveMatch) {
  // The lower-case row comes first on purpose: a search that took the first case-insensitive match
  // would put `Name` into Lower, and the test would catch it.
  const http::Binding<Twins> kTwins{{"name", "Lower", &Twins::Lower}, {"Name", "Upper", &Twins::Upper}};
  Twins t;
  ASSERT_TRUE(http::Bind(R"({"Name":"exact"})", kTwins, t).ok());
  EXPECT_EQ(t.Upper, "exact");
  EXPECT_EQ(t.Lower, "");
  // `NAME` equals neither key exactly, so table order decides. The struct is the one used above,
  // but Lower was still empty there, so its new value can only come from this call.
  ASSERT_TRUE(http::Bind(R"({"NAME":"folded"})", kTwins, t).ok());
  EXPECT_EQ(t.Lower, "folded") << "the first field in table order takes a case-insensitive match";
}

// Mixes plain members with an optional and a map, because a JSON null treats the two groups
// differently.
struct Rule {
  uint64_t ID = 0;
  std::optional<uint64_t> NodeGroupID;
  std::string TriggerType;
  int64_t Cooldown = 0;
  bool Enabled = false;
  base::Time CreatedAt;
  std::map<std::string, bool> Flags;
};

// No row is marked Required, so a body may name just a few keys and still bind.
const http::Binding<Rule> kRule{
    {"id", "ID", &Rule::ID},
    {"node_group_id", "NodeGroupID", &Rule::NodeGroupID},
    {"trigger_type", "TriggerType", &Rule::TriggerType},
    {"cooldown", "Cooldown", &Rule::Cooldown},
    {"enabled", "Enabled", &Rule::Enabled},
    {"created_at", "CreatedAt", &Rule::CreatedAt},
    {"flags", "Flags", &Rule::Flags},
};

TEST(Bind, NullLeavesPlainFieldsAndEmptiesNullableOnes) {
  Rule r;
  // Each member gets a value other than its default, so a field left alone can be told from one
  // reset to zero or empty.
  r.ID = 3;
  r.NodeGroupID = 9;
  r.TriggerType = "cron";
  r.Cooldown = 60;
  r.Enabled = true;
  r.CreatedAt = base::Time::FromUnix(1700000000);
  r.Flags = {{"a", true}};
  http::Presence present;
  ASSERT_TRUE(
      http::Bind(
          R"({"node_group_id":null,"trigger_type":null,"cooldown":null,"enabled":null,"created_at":null,"flags":null})",
          kRule, r, &present)
          .ok());
  // The id is missing from the body, whereas the other six keys are sent as null. Both ways leave
  // a plain field unchanged, but null clears the optional and the map, which have an empty state
  // of their own.
  EXPECT_EQ(r.ID, 3u);
  EXPECT_FALSE(r.NodeGroupID.has_value());
  EXPECT_EQ(r.TriggerType, "cron");
  EXPECT_EQ(r.Cooldown, 60);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.CreatedAt, base::Time::FromUnix(1700000000));
  EXPECT_TRUE(r.Flags.empty());
  EXPECT_FALSE(present.Has("Enabled")) << "a null gives no value";
  EXPECT_FALSE(present.Has("ID"));
}

TEST(Bind, DecodesOntoALoadedRecordAndNotesPresentKeys) {
  Rule r;
  // These two members are not named in the body and must survive, as in a partial update of a
  // stored record.
  r.Cooldown = 300;
  r.TriggerType = "kept";
  http::Presence present;
  ASSERT_TRUE(
      http::Bind(
          R"({"id":7,"node_group_id":4,"enabled":false,"created_at":"2024-01-02T03:04:05.5Z","flags":{"x":true,"y":false}})",
          kRule, r, &present)
          .ok());
  EXPECT_EQ(r.ID, 7u);
  EXPECT_EQ(r.NodeGroupID, std::optional<uint64_t>(4));
  EXPECT_EQ(r.TriggerType, "kept");
  EXPECT_EQ(r.Cooldown, 300);
  // The fraction .5 becomes 500000000 nanoseconds beside the whole seconds.
  EXPECT_EQ(r.CreatedAt, base::Time::FromUnix(1704164645, 500000000));
  EXPECT_EQ(r.Flags, (std::map<std::string, bool>{{"x", true}, {"y", false}}));
  // The body sends false, which is also the default, so only the presence record shows that the
  // key was given.
  EXPECT_TRUE(present.Has("Enabled"));
  EXPECT_FALSE(present.Has("Cooldown"));

  Rule bad;
  EXPECT_EQ(Text(http::Bind(R"({"created_at":5})", kRule, bad)),
            "cannot decode number 5 into field created_at of type time");
  auto s = http::Bind(R"({"created_at":"yesterday"})", kRule, bad);
  ASSERT_FALSE(s.ok());
  // Only the start is compared, since the rest is the reason given for the unreadable time.
  EXPECT_TRUE(s.error().text().starts_with("cannot decode string into field created_at of type time: "))
      << s.error().text();
  // A bad map value is reported under the field name, a dot and its map key, with the type of the
  // value. A wrong kind for the map itself names the whole map type instead.
  EXPECT_EQ(Text(http::Bind(R"({"flags":{"x":"no"}})", kRule, bad)),
            "cannot decode string into field flags.x of type bool");
  EXPECT_EQ(Text(http::Bind(R"({"flags":[]})", kRule, bad)),
            "cannot decode array into field flags of type map of text to bool");
}

struct Unlock {
  bool Unlocked = false;
  std::string Region;
};
struct UnlockReport {
  std::string NodeID;
  std::map<std::string, Unlock> Unlocks;
};
// Must stay above kUnlockReport, whose initializer uses it: constants in one source file are
// initialized in the order they are defined.
const http::Binding<Unlock> kUnlock{{"unlocked", "Unlocked", &Unlock::Unlocked},
                                    {"region", "Region", &Unlock::Region}};
// The fourth entry of the `unlocks` row is the table for the map's values, so each value is
// decoded as an object with the same key rules.
const http::Binding<UnlockReport> kUnlockReport{
    {"node_id", "NodeID", &UnlockReport::NodeID},
    {"unlocks", "Unlocks", &UnlockReport::Unlocks, kUnlock},
};

TEST(Bind, MapOfStructs) {
  UnlockReport r;
  ASSERT_TRUE(
      http::Bind(
          R"({"node_id":"n1","unlocks":{"netflix":{"Unlocked":true,"region":"US"},"disney":{},"hulu":null}})",
          kUnlockReport, r)
          .ok());
  EXPECT_EQ(r.NodeID, "n1");
  // An empty object and a null both still create an entry, holding defaults. The size is asserted
  // before the lookups because operator[] inserts a missing key, and the EXPECT_FALSE checks would
  // then pass on an entry that was never bound.
  ASSERT_EQ(r.Unlocks.size(), 3u);
  EXPECT_TRUE(r.Unlocks["netflix"].Unlocked);
  EXPECT_EQ(r.Unlocks["netflix"].Region, "US");
  EXPECT_FALSE(r.Unlocks["disney"].Unlocked);
  EXPECT_FALSE(r.Unlocks["hulu"].Unlocked);

  UnlockReport bad;
  // The path grows by one part per level: field, map key, inner field. When the map value is not
  // an object at all, as in the next check, the path stops at the map key.
  EXPECT_EQ(Text(http::Bind(R"({"unlocks":{"netflix":{"unlocked":"yes"}}})", kUnlockReport, bad)),
            "cannot decode string into field unlocks.netflix.unlocked of type bool");
  EXPECT_EQ(Text(http::Bind(R"({"unlocks":{"netflix":true}})", kUnlockReport, bad)),
            "cannot decode bool into field unlocks.netflix of type object");
}

struct Heartbeat {
  double CPUUsage = 0;
  int32_t Small = 0;
};

TEST(Bind, FloatsTakeAnyNumberAndNarrowIntegersAreRangeChecked) {
  const http::Binding<Heartbeat> kHb{{"cpu_usage", "CPUUsage", &Heartbeat::CPUUsage},
                                     {"small", "Small", &Heartbeat::Small}};
  Heartbeat h;
  // A whole number is accepted for a double. Both 5 and -0.25 have exact binary forms, so
  // comparing with EXPECT_EQ is sound.
  ASSERT_TRUE(http::Bind(R"({"cpu_usage":5})", kHb, h).ok());
  EXPECT_EQ(h.CPUUsage, 5.0);
  ASSERT_TRUE(http::Bind(R"({"cpu_usage":-0.25})", kHb, h).ok());
  EXPECT_EQ(h.CPUUsage, -0.25);
  EXPECT_EQ(Text(http::Bind(R"({"cpu_usage":"5"})", kHb, h)),
            "cannot decode string into field cpu_usage of type float64");
  // 2147483648 is one above the int32 maximum and would fit in 64 bits, so the check has to use
  // the width of the member.
  EXPECT_EQ(Text(http::Bind(R"({"small":2147483648})", kHb, h)),
            "cannot decode number 2147483648 into field small of type int32");
}

struct Install {
  std::string DbType, AdminUser, AdminPass;
  int64_t PgPort = 0;
};

// The prefix appears only inside the `Key:` part; the field name later in the line stays bare.
TEST(Bind, PrefixGoesIntoTheFirstPlaceOfValidationLines) {
  static const auto kInstall =
      http::Binding<Install>{
          {"db_type", "DbType", &Install::DbType, http::Required},
          {"admin_user", "AdminUser", &Install::AdminUser, http::Required},
          {"admin_pass", "AdminPass", &Install::AdminPass, http::Required},
          {"pg_port", "PgPort", &Install::PgPort},
      }
          .WithPrefix("InstallRequest");
  Install in;
  EXPECT_EQ(
      Text(http::Bind(R"({"db_type":"sqlite","admin_user":"root"})", kInstall, in)),
      "Key: 'InstallRequest.AdminPass' Error:Field validation for 'AdminPass' failed on the 'required' tag");
  // A second struct keeps the values of the first body out of this case, where all three required
  // fields are missing.
  Install fresh;
  EXPECT_EQ(
      Text(http::Bind(R"({"pg_port":5432})", kInstall, fresh)),
      "Key: 'InstallRequest.DbType' Error:Field validation for 'DbType' failed on the 'required' tag\n"
      "Key: 'InstallRequest.AdminUser' Error:Field validation for 'AdminUser' failed on the 'required' tag\n"
      "Key: 'InstallRequest.AdminPass' Error:Field validation for 'AdminPass' failed on the 'required' tag");
}

TEST(Bind, DeepNestingIsAnErrorNotACrash) {
  // The brackets sit under an unknown key, so the depth limit has to hold for skipped values as
  // well. Unbounded recursion over 200000 levels could exhaust the stack and end the whole test
  // program.
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  CreateUser u;
  auto s = http::Bind(deep, kCreateUser, u);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with("invalid JSON: ")) << s.error().text();
}

TEST(ParseID, Table) {
  struct Case {
    std::string text;
    // nullopt means refused and differs from 0, which is a valid result for the text `0`.
    std::optional<uint32_t> want;
  } cases[] = {
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"00000000000000000000042", 42},
  };
  // Only digits are accepted, so signs, spaces and trailing letters fail. The value must fit 32
  // bits: 4294967295 passes and 4294967296 does not. Leading zeros do not count against that
  // range, however many there are.
  for (const auto& c : cases) EXPECT_EQ(http::ParseID(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
