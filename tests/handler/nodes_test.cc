// The node endpoints and the agents' reporting endpoints over HTTP.
#include <chrono>
#include <thread>

#include "fixture.h"

namespace apitest {
namespace {

using Nodes = ApiFixture;

// Tests compare this list as a whole with the keys of an answer, so a missing, added or moved key
// fails them. The optional unlock_statuses is left out here; it belongs at index 14, right after
// warp_status at index 13, and ListWithUnlockStatuses inserts it there. A new key placed before
// that point shifts the index.
const std::vector<std::string> kNodeKeys = {"id",
                                            "node_id",
                                            "name",
                                            "host",
                                            "port",
                                            "region",
                                            "country",
                                            "current_ip",
                                            "ip_region",
                                            "weight",
                                            "max_connections",
                                            "current_connections",
                                            "status",
                                            "warp_status",
                                            "node_group_id",
                                            "created_at",
                                            "updated_at",
                                            "last_heartbeat"};

// Builds the message for one missing required field. The name is the one the validator reports,
// such as NodeID, and not the JSON key node_id. Line("Host") gives: Key: 'Host' Error:Field
// validation for 'Host' failed on the 'required' tag. There is no trailing newline, so a caller
// that expects several messages joins them itself.
std::string Line(const char* field) {
  return std::string("Key: '") + field + "' Error:Field validation for '" + field +
         "' failed on the 'required' tag";
}

// The first create sends only the required fields and checks the answer; the table then checks the
// stored rows. On create a 0 counts as not given and takes the default, while a negative number is
// kept: port 0 is stored as 1080, port -5 as -5.
TEST_F(Nodes, CreateDefaultsAndKeptValues) {
  auto r = Call("POST", "/api/v1/nodes", R"({"node_id":"n1","name":"one","host":"10.0.0.1"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = r.Object();
  EXPECT_EQ(Keys(o), kNodeKeys) << "no unlock_statuses key without statuses";
  EXPECT_EQ(o.at("port"), 1080);
  EXPECT_EQ(o.at("weight"), 100);
  EXPECT_EQ(o.at("max_connections"), 1000);
  EXPECT_EQ(o.at("status"), "offline");
  EXPECT_EQ(o.at("warp_status"), "disconnected");
  EXPECT_EQ(o.at("current_connections"), 0);
  EXPECT_EQ(o.at("current_ip"), "");
  EXPECT_EQ(o.at("ip_region"), "");
  EXPECT_TRUE(o.at("last_heartbeat").is_null());
  EXPECT_TRUE(o.at("node_group_id").is_null());
  // Reading the node back by its new id must give the same record as the 201 answer, so the answer
  // cannot hold defaults that were not stored.
  EXPECT_TRUE(SameRecord(
      Call("GET", "/api/v1/nodes/" + std::to_string(o.at("id").to_number<uint64_t>())).body, r.body));

  // extra is spliced into the JSON body as its last members; the three numbers are the values
  // expected in the stored row, not those sent.
  struct Case {
    const char* extra;
    int64_t port, weight, maxConnections;
  } cases[] = {
      {R"("port":-5)", -5, 100, 1000},
      {R"("port":0,"weight":0,"max_connections":0)", 1080, 100, 1000},
      {R"("port":8388,"weight":-1,"max_connections":-2)", 8388, -1, -2},
      {R"("weight":7,"max_connections":1)", 1080, 7, 1},
  };
  // Counting starts at 2 because n1 was created above and a second node with the same node_id is
  // refused. The four cases become n2 to n5.
  int n = 2;
  for (const auto& c : cases) {
    const std::string nodeID = "n" + std::to_string(n++);
    // The fixed part ends in a comma so that extra can follow it. It also sends a status and a
    // current_ip that differ from the defaults; with the default values the checks that both are
    // ignored could not fail.
    auto created = Call(
        "POST", "/api/v1/nodes",
        R"({"node_id":")" + nodeID +
            R"(","name":"x","host":"h","region":"eu","country":"de","status":"online","current_ip":"9.9.9.9",)" +
            c.extra + "}");
    ASSERT_EQ(created.status, 201) << created.body;
    auto stored = StoredNode(created.Object().at("id").to_number<uint64_t>());
    EXPECT_EQ(stored.Port, c.port) << c.extra;
    EXPECT_EQ(stored.Weight, c.weight) << c.extra;
    EXPECT_EQ(stored.MaxConnections, c.maxConnections) << c.extra;
    EXPECT_EQ(stored.Region, "eu");
    EXPECT_EQ(stored.Country, "de");
    EXPECT_EQ(stored.Status, "offline") << "status is not taken from the body";
    EXPECT_EQ(stored.CurrentIP, "") << "current_ip is not taken from the body";
  }
}

// Required fields are reported together, one line each, in the order NodeID, Name, Host. An empty
// string and a null count as missing just as an absent key does. An empty body never gets as far
// as the fields and answers EOF.
TEST_F(Nodes, CreateBinding) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"{}", Line("NodeID") + "\n" + Line("Name") + "\n" + Line("Host")},
      {R"({"node_id":"n1","name":"one"})", Line("Host")},
      {R"({"node_id":"n1","name":"","host":"h"})", Line("Name")},
      {R"({"name":"one","host":"h","node_id":null})", Line("NodeID")},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/v1/nodes", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Object().at("error"), c.error.c_str()) << c.body;
  }
  // A number sent as text is not converted. Only the mention of the field is checked here, not the
  // whole message.
  auto wrongKind = Call("POST", "/api/v1/nodes", R"({"node_id":"n1","name":"one","host":"h","port":"80"})");
  EXPECT_EQ(wrongKind.status, 400);
  EXPECT_NE(wrongKind.body.find("port"), std::string::npos) << wrongKind.body;
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. It has to be
  // refused rather than wrapped to a negative weight, which create would accept.
  auto tooBig = Call("POST", "/api/v1/nodes",
                     R"({"node_id":"n1","name":"one","host":"h","weight":9223372036854775808})");
  EXPECT_EQ(tooBig.status, 400) << tooBig.body;
  // Covers each request above: a refused create leaves no row behind.
  EXPECT_EQ(Count("nodes"), 0);
}

// The steps share one node and run in order: later expectations, such as the empty name at the
// end, depend on what earlier updates stored.
TEST_F(Nodes, Update) {
  const auto node = AddNode("n1");
  const std::string path = "/api/v1/nodes/" + std::to_string(node.ID);
  const auto old = StoredNode(node.ID);

  // The check below wants a strictly later updated_at. Without the pause both writes could carry
  // the same timestamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto same = Call("PUT", path, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  auto now = StoredNode(node.ID);
  EXPECT_GT(now.UpdatedAt, old.UpdatedAt);
  // With the one field that may differ levelled out, comparing the JSON of both records covers the
  // remaining fields at once.
  now.UpdatedAt = old.UpdatedAt;
  EXPECT_EQ(models::ToJson(now), models::ToJson(old)) << "only updated_at changes";

  // Keys that cannot be changed here, and nulls, leave the node alone.
  ASSERT_EQ(
      Call(
          "PUT", path,
          R"({"name":null,"node_id":"other","region":"r","country":"c","node_group_id":3,"warp_status":"connected","current_ip":"2.2.2.2"})")
          .status,
      200);
  // The request succeeded, so the keys were ignored rather than refused. Each expected value is
  // the one the node had before the request, and differs from the one sent.
  now = StoredNode(node.ID);
  EXPECT_EQ(now.Name, old.Name);
  EXPECT_EQ(now.NodeID, "n1");
  EXPECT_EQ(now.Region, "");
  EXPECT_FALSE(now.NodeGroupID.has_value());
  EXPECT_EQ(now.WARPStatus, "disconnected");
  EXPECT_EQ(now.CurrentIP, "1.1.1.1");

  // No defaults on update: 0, negatives and empty texts are stored as given.
  auto changed = Call(
      "PUT", path, R"({"port":0,"weight":-3,"max_connections":0,"name":"","host":"h2","status":"online"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // This is where update parts from create: port 0 became 1080 there and stays 0 here, and the
  // empty name that create refuses is stored.
  now = StoredNode(node.ID);
  EXPECT_EQ(now.Port, 0);
  EXPECT_EQ(now.Weight, -3);
  EXPECT_EQ(now.MaxConnections, 0);
  EXPECT_EQ(now.Name, "");
  EXPECT_EQ(now.Host, "h2");
  EXPECT_EQ(now.Status, "online");
  EXPECT_EQ(changed.Object().at("port"), 0);

  // The answer carries the node's unlock statuses as loaded.
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(node.ID, "netflix", true, "US").ok());
  // The key is present because the node now has one status row; for a node without rows it is left
  // out altogether.
  auto withStatuses = Call("PUT", path, R"({"status":"offline"})").Object();
  ASSERT_TRUE(withStatuses.contains("unlock_statuses"));
  EXPECT_EQ(withStatuses.at("unlock_statuses").as_array().size(), 1u);

  // The name alone would be valid. The empty name stored by the step before must survive, which
  // shows that fields are not applied one by one ahead of the error.
  auto bad = Call("PUT", path, R"({"port":"x","name":"zzz"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(StoredNode(node.ID).Name, "") << "a body that does not bind writes nothing";
}

// For PUT the node is looked up before the body is judged: even a broken body gets 404 for a
// missing id, not 400. GET ignores the body. DELETE does not report a missing node and answers 200
// with the usual message.
TEST_F(Nodes, MissingIDs) {
  for (const char* body : {"", "{}", "{bad", R"({"port":"x"})", R"({"name":"x"})"}) {
    auto r = Call("PUT", "/api/v1/nodes/999", body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, R"({"error":"节点不存在"})") << body;
    EXPECT_EQ(Call("GET", "/api/v1/nodes/999", body).body, R"({"error":"节点不存在"})");
  }
  EXPECT_EQ(Count("nodes"), 0) << "an update of a missing node inserts nothing";
  auto del = Call("DELETE", "/api/v1/nodes/999");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"删除成功"})");

  const auto node = AddNode("n1");
  const std::string path = "/api/v1/nodes/" + std::to_string(node.ID);
  EXPECT_EQ(Call("DELETE", path).body, R"({"message":"删除成功"})");
  EXPECT_EQ(Call("GET", path).status, 404);
  EXPECT_EQ(Count("nodes"), 0) << "nodes are deleted for good";
}

// The segment is neither parsed as a number nor looked up: abc and -1 answer 200 although the
// table is empty. It is percent-decoded first, so n%201 comes back as "n 1".
TEST_F(Nodes, RefreshIPTakesTheSegmentAsText) {
  struct Case {
    const char* target;
    const char* nodeID;
  } cases[] = {
      {"/api/v1/nodes/abc/refresh-ip", "abc"},
      {"/api/v1/nodes/-1/refresh-ip", "-1"},
      {"/api/v1/nodes/n%201/refresh-ip", "n 1"},
      {"/api/v1/nodes/%3Cx%3E/refresh-ip", "<x>"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    auto o = r.Object();
    EXPECT_EQ(o.at("message"), "刷新指令已发送");
    EXPECT_EQ(o.at("node_id"), c.nodeID);
  }
  // The parsed answer above holds <x>, yet the raw text must contain no literal angle bracket: the
  // JSON writer has to escape it.
  EXPECT_EQ(Call("POST", "/api/v1/nodes/<x>/refresh-ip").body.find('<'), std::string::npos);
  // The size check guards the index below. Entry 0 belongs to the first case, so its node_id is
  // abc.
  auto logged = sink_->Entries("收到刷新 IP 请求");
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("level"), "info");
  EXPECT_EQ(logged[0].at("node_id"), "abc");
  EXPECT_EQ(Count("nodes"), 0);
}

// Without nodes, data must be an empty array and not null. With nodes, each one carries its own
// unlock statuses, and a node without any lacks the key.
TEST_F(Nodes, ListWithUnlockStatuses) {
  auto empty = Call("GET", "/api/v1/nodes");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"data":[]})");

  // The checks by index below need a listed before b. Only a gets a status row, so both shapes of
  // a node appear in one answer.
  const auto a = AddNode("a");
  AddNode("b");
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(a.ID, "netflix", true, "US").ok());
  auto list = Call("GET", "/api/v1/nodes").Object();
  // data and st are references into list, so list has to stay a named variable. Taken from the
  // temporary that Object() returns, they would dangle after the statement.
  const auto& data = list.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  auto keys = Keys(data[0].as_object());
  auto expected = kNodeKeys;
  expected.insert(expected.begin() + 14, "unlock_statuses");
  EXPECT_EQ(keys, expected) << "unlock_statuses stands between warp_status and node_group_id";
  EXPECT_EQ(Keys(data[1].as_object()), kNodeKeys);
  const auto& st = data[0].as_object().at("unlock_statuses").as_array();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].as_object().at("service"), "netflix");
  EXPECT_EQ(st[0].as_object().at("node_id"), a.ID);
  // Reading a single node loads its statuses too, not only the list.
  EXPECT_EQ(
      Call("GET", "/api/v1/nodes/" + std::to_string(a.ID)).Object().at("unlock_statuses").as_array().size(),
      1u);
}

// ---- agents

class AgentReports : public ApiFixture {
 protected:
  // A skip or a fatal failure in the base SetUp returns only from that function. Without this
  // check the nodes would be added on a fixture that is not ready.
  void SetUp() override {
    ApiFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    node_ = AddNode("n1");
    other_ = AddNode("n2");
  }
  // Puts the first node into a state that differs from what the reports write. With 9 connections
  // beforehand, an expected 0 proves a write, and with no last heartbeat, a present one proves it
  // was set. A failing ASSERT here leaves only Reset, not the calling test.
  void Reset() {
    auto n = StoredNode(node_.ID);
    n.Status = "online";
    n.WARPStatus = "connected";
    n.CurrentIP = "1.1.1.1";
    n.IPRegion = "US";
    n.CurrentConnections = 9;
    n.LastHeartbeat.reset();
    ASSERT_TRUE(repos_->Node.Update(n).ok());
  }
  // One row of ip_change_logs. The case table in IPChangeResult also uses it for expected values;
  // there node is 0 and is not compared, since the row id is known only at run time.
  struct Log {
    uint64_t node;
    std::string oldIP, newIP, reason;
    bool success;
  };
  // Returns the rows oldest first, so back() is the latest report. The numbers in the row
  // accessors follow the column order of the SELECT and must change with it. A failed query marks
  // the test as failed and returns an empty list; ASSERT cannot be used in a function that returns
  // a value.
  std::vector<Log> Logs() {
    std::vector<Log> out;
    auto rows = db_->Query("SELECT node_id, old_ip, new_ip, reason, success FROM ip_change_logs ORDER BY id");
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (const auto& r : rows->rows) out.push_back({r.Uint(0), r.Text(1), r.Text(2), r.Text(3), r.Bool(4)});
    return out;
  }
  // Reports in these tests name node_ or a node that does not exist. other_ is there to show that
  // no other row is touched.
  models::Node node_, other_;
};

TEST_F(AgentReports, Heartbeat) {
  struct Case {
    const char* body;
    const char* status;
    const char* warp;
    const char* ip;
    const char* region;
    int64_t connections;
  } cases[] = {
      {R"({"node_id":"n1","online":false})", "offline", "disconnected", "1.1.1.1", "US", 0},
      {R"({"node_id":"n1","online":true,"warp_connected":true,"current_ip":"","ip_region":"JP","connections":5})",
       "online", "connected", "1.1.1.1", "US", 5},
      {R"({"node_id":"n1","online":true,"current_ip":"2.2.2.2"})", "online", "disconnected", "2.2.2.2", "",
       0},
      {R"({"node_id":"n1","online":true,"current_ip":"3.3.3.3","ip_region":"DE","connections":-2,"cpu_usage":12.5,"memory_usage":1,"network_in_mbps":0.5,"network_out_mbps":2,"traffic_used_gb":3.25,"unlocks":{"netflix":true}})",
       "online", "disconnected", "3.3.3.3", "DE", -2},
      {R"({"NODE_ID":"n1","Online":true,"Warp_Connected":true,"CURRENT_IP":"4.4.4.4"})", "online",
       "connected", "4.4.4.4", "", 0},
  };
  for (const auto& c : cases) {
    // Each case starts from the same row; otherwise an address kept by one case would depend on
    // the case before it.
    Reset();
    const auto before = base::Time::Now();
    auto r = Open("POST", "/api/v1/agent/heartbeat", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, R"({"commands":[],"message":"心跳已接收"})");
    auto n = StoredNode(node_.ID);
    EXPECT_EQ(n.Status, c.status) << c.body;
    EXPECT_EQ(n.WARPStatus, c.warp) << c.body;
    EXPECT_EQ(n.CurrentIP, c.ip) << c.body;
    EXPECT_EQ(n.IPRegion, c.region) << c.body;
    EXPECT_EQ(n.CurrentConnections, c.connections) << c.body;
    ASSERT_TRUE(n.LastHeartbeat.has_value()) << c.body;
    // The stored time may lie up to one second before the moment taken ahead of the request;
    // anything older fails.
    EXPECT_GE(*n.LastHeartbeat, before.Add(std::chrono::seconds(-1)));
  }
  // One entry per accepted heartbeat, in the order of the cases, so index 2 is the one with
  // 2.2.2.2.
  auto logged = sink_->Entries("收到心跳");
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[2].at("node_id"), "n1");
  EXPECT_EQ(logged[2].at("online"), true);
  EXPECT_EQ(logged[2].at("ip"), "2.2.2.2");
  EXPECT_EQ(Keys(logged[2]),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "node_id", "online", "ip"}));
  EXPECT_EQ(StoredNode(other_.ID).Status, "offline") << "other nodes untouched";
}

// A heartbeat whose node_id matches nothing, is absent, or whose body is null is acknowledged with
// 200 and changes no node. A value of the wrong type gives 400, even in a field such as cpu_usage,
// and 1.5 is not rounded to fit connections.
TEST_F(AgentReports, HeartbeatOfUnknownNodeOrBadBody) {
  // Reset leaves n1 online. Several refused bodies name n1 with online false, so a body applied in
  // part would show in the comparison at the end.
  Reset();
  const auto before = models::ToJson(StoredNode(node_.ID));
  const auto otherBefore = models::ToJson(StoredNode(other_.ID));
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"node_id":"ghost","online":true,"current_ip":"5.5.5.5","connections":3})", 200},
      {R"({"online":false})", 200},
      {"null", 200},
      {R"({"node_id":"n1","online":false,"cpu_usage":"high"})", 400},
      {R"({"node_id":"n1","online":false,"unlocks":{"netflix":"yes"}})", 400},
      {R"({"node_id":"n1","online":"false"})", 400},
      {R"({"node_id":"n1","connections":1.5})", 400},
      {"", 400},
      {"[]", 400},
  };
  for (const auto& c : cases) {
    auto r = Open("POST", "/api/v1/agent/heartbeat", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Keys(r.Object()), std::vector<std::string>{"error"});
    }
  }
  EXPECT_EQ(models::ToJson(StoredNode(node_.ID)), before);
  EXPECT_EQ(models::ToJson(StoredNode(other_.ID)), otherBefore);
  // The three bodies answered with 200 are logged, the ghost node's included; the six answered
  // with 400 are not.
  EXPECT_EQ(sink_->Entries("收到心跳").size(), 3u) << "a refused body is not logged";
}

// Unlike a heartbeat, a report for an unknown node is refused with 404. For a known node each
// named service is inserted or updated, and services the report leaves out are not removed.
TEST_F(AgentReports, UnlockReport) {
  auto unknown = Open("POST", "/api/v1/agent/unlock/report",
                      R"({"node_id":"ghost","unlocks":{"netflix":{"unlocked":true,"region":"US"}}})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"节点不存在"})");
  EXPECT_EQ(Count("unlock_statuses"), 0);

  // An empty, an absent and a null map mean the same: nothing to store, and still a success.
  for (const char* body :
       {R"({"node_id":"n1","unlocks":{}})", R"({"node_id":"n1"})", R"({"node_id":"n1","unlocks":null})"}) {
    auto r = Open("POST", "/api/v1/agent/unlock/report", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"message":"解锁状态已更新"})");
  }
  EXPECT_EQ(Count("unlock_statuses"), 0);

  // The capital letter and the trailing space would expose any trimming or lowercasing of service
  // names.
  auto first = Open(
      "POST", "/api/v1/agent/unlock/report",
      R"({"node_id":"n1","unlocks":{"Netflix":{"unlocked":true,"region":"US"},"disney+ ":{"unlocked":false}}})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto n = StoredNode(node_.ID);
  ASSERT_EQ(n.UnlockStatuses.size(), 2u);
  // Keyed by service so that the checks do not depend on the order in which the statuses are
  // loaded. The copy also keeps the first detection times for comparison after the second report.
  std::map<std::string, models::UnlockStatus> byService;
  for (const auto& s : n.UnlockStatuses) byService[s.Service] = s;
  ASSERT_TRUE(byService.count("Netflix") && byService.count("disney+ ")) << "names stored as given";
  EXPECT_TRUE(byService["Netflix"].Unlocked);
  EXPECT_EQ(byService["Netflix"].Region, "US");
  EXPECT_FALSE(byService["disney+ "].Unlocked);

  // Gives the second report a strictly later detection time; the comparison below would fail on
  // equal timestamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = Open("POST", "/api/v1/agent/unlock/report",
                     R"({"node_id":"n1","unlocks":{"Netflix":{"unlocked":false,"region":"JP"}}})");
  ASSERT_EQ(second.status, 200);
  n = StoredNode(node_.ID);
  ASSERT_EQ(n.UnlockStatuses.size(), 2u) << "one row per node and service";
  std::map<std::string, models::UnlockStatus> after;
  for (const auto& s : n.UnlockStatuses) after[s.Service] = s;
  EXPECT_FALSE(after["Netflix"].Unlocked);
  EXPECT_EQ(after["Netflix"].Region, "JP");
  EXPECT_GT(after["Netflix"].DetectedAt, byService["Netflix"].DetectedAt);
  EXPECT_EQ(after["disney+ "].DetectedAt, byService["disney+ "].DetectedAt)
      << "unreported services keep their row";
  EXPECT_TRUE(StoredNode(other_.ID).UnlockStatuses.empty());

  auto logged = sink_->Entries("收到解锁状态上报");
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().at("unlocks").is_object()) << "the map is logged as an object";

  auto bad =
      Open("POST", "/api/v1/agent/unlock/report", R"({"node_id":"n1","unlocks":{"x":{"unlocked":"yes"}}})");
  EXPECT_EQ(bad.status, 400);
  // Still the two rows for Netflix and disney+; the refused body added none.
  EXPECT_EQ(Count("unlock_statuses"), 2);
}

TEST_F(AgentReports, IPChangeResult) {
  struct Case {
    const char* body;
    Log log;
    const char* ip;
    const char* region;
  } cases[] = {
      {R"({"node_id":"n1","old_ip":"1.1.1.1","new_ip":"7.7.7.7","success":false,"reason":"timeout"})",
       {0, "1.1.1.1", "7.7.7.7", "timeout", false},
       "1.1.1.1",
       "US"},
      {R"({"node_id":"n1","old_ip":"1.1.1.1","new_ip":"","success":true})",
       {0, "1.1.1.1", "", "", true},
       "1.1.1.1",
       "US"},
      {R"({"node_id":"n1","old_ip":"0.0.0.0","new_ip":"8.8.8.8","success":true,"reason":"manual"})",
       {0, "0.0.0.0", "8.8.8.8", "manual", true},
       "8.8.8.8",
       ""},
      {R"({"node_id":"n1"})", {0, "", "", "", false}, "1.1.1.1", "US"},
  };
  // Reset restores the node but does not empty the log table, so the expected number of rows grows
  // by one per case, from 1 to 4.
  size_t i = 0;
  for (const auto& c : cases) {
    Reset();
    auto r = Open("POST", "/api/v1/agent/ip/change/result", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, R"({"message":"IP 变更已记录"})");
    auto logs = Logs();
    ASSERT_EQ(logs.size(), ++i) << c.body;
    EXPECT_EQ(logs.back().node, node_.ID) << "the node's row id";
    EXPECT_EQ(logs.back().oldIP, c.log.oldIP);
    EXPECT_EQ(logs.back().newIP, c.log.newIP);
    EXPECT_EQ(logs.back().reason, c.log.reason);
    EXPECT_EQ(logs.back().success, c.log.success) << c.body;
    auto n = StoredNode(node_.ID);
    EXPECT_EQ(n.CurrentIP, c.ip) << c.body;
    EXPECT_EQ(n.IPRegion, c.region) << c.body;
  }

  // The report claims success with a new address, but without a node there is neither a log row
  // nor a change to make.
  auto unknown = Open("POST", "/api/v1/agent/ip/change/result",
                      R"({"node_id":"ghost","old_ip":"1","new_ip":"2","success":true})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"节点不存在"})");
  EXPECT_EQ(Logs().size(), std::size(cases)) << "no row for an unknown node";
  // Four entries from the cases and one from the ghost report, which is therefore the last.
  auto logged = sink_->Entries("收到 IP 变更上报");
  ASSERT_EQ(logged.size(), std::size(cases) + 1) << "logged before the lookup";
  EXPECT_EQ(logged.back().at("node_id"), "ghost");
  EXPECT_EQ(logged.back().at("success"), true);

  EXPECT_EQ(Open("POST", "/api/v1/agent/ip/change/result", R"({"node_id":"n1","success":"yes"})").status,
            400);
  // A body that does not bind adds no row either; the four from the cases remain.
  EXPECT_EQ(Logs().size(), std::size(cases));
}

// ---- on both databases

class NodesBoth : public BothFixture {};
// Runs each NodesBoth test once per dialect, PostgreSQL and SQLite. Inside a test pg() tells which
// one is in use where the expected results differ.
INSTANTIATE_TEST_SUITE_P(Both, NodesBoth, kBothDialects, DialectName);

TEST_P(NodesBoth, CreateReadUpdateDeleteAndDuplicate) {
  auto created = Call("POST", "/api/v1/nodes", R"({"node_id":"n1","name":"one","host":"h","port":-5})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = created.Object().at("id").to_number<uint64_t>();
  const std::string path = "/api/v1/nodes/" + std::to_string(id);
  EXPECT_EQ(created.Object().at("port"), -5);
  EXPECT_TRUE(SameRecord(Call("GET", path).body, created.body));

  // The uniqueness of node_id is enforced by the database, and its error text reaches the answer.
  // PostgreSQL names the violated index, SQLite the table and column, hence the two expected
  // fragments.
  auto dup = Call("POST", "/api/v1/nodes", R"({"node_id":"n1","name":"two","host":"h2"})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_NE(dup.body.find(pg() ? "idx_nodes_node_id" : "UNIQUE constraint failed: nodes.node_id"),
            std::string::npos)
      << dup.body;
  EXPECT_TRUE(SameRecord(Call("GET", path).body, created.body)) << "the first node is unchanged";

  // Null leaves the name as it was, while 0 is a value and replaces -5.
  auto updated = Call("PUT", path, R"({"port":0,"status":"online","name":null})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.Object().at("port"), 0);
  EXPECT_EQ(updated.Object().at("name"), "one");
  auto list = Call("GET", "/api/v1/nodes").Object();
  ASSERT_EQ(list.at("data").as_array().size(), 1u);
  EXPECT_EQ(list.at("data").as_array()[0].as_object().at("status"), "online");

  EXPECT_EQ(Call("DELETE", path).body, R"({"message":"删除成功"})");
  EXPECT_EQ(Call("GET", "/api/v1/nodes").body, R"({"data":[]})");
}

// The two databases differ on foreign keys here. PostgreSQL refuses a node in a group that does
// not exist and refuses to delete a node that still has unlock rows; with SQLite both succeed.
TEST_P(NodesBoth, UnknownGroupAndNodeWithUnlockRows) {
  auto grouped = Call("POST", "/api/v1/nodes", R"({"node_id":"g","name":"g","host":"h","node_group_id":2})");
  EXPECT_EQ(grouped.status, pg() ? 500 : 201) << grouped.body;

  const auto node = AddNode("n1");
  ASSERT_TRUE(repos_->UnlockStatus.Upsert(node.ID, "netflix", true, "US").ok());
  auto del = Call("DELETE", "/api/v1/nodes/" + std::to_string(node.ID));
  if (pg()) {
    EXPECT_EQ(del.status, 500);
    EXPECT_NE(del.body.find("fk_nodes_unlock_statuses"), std::string::npos) << del.body;
    // The refused delete must leave the node in place.
    EXPECT_EQ(StoredNode(node.ID).NodeID, "n1");
  } else {
    EXPECT_EQ(del.status, 200) << del.body;
  }
}

class AgentBoth : public BothFixture {};
INSTANTIATE_TEST_SUITE_P(Both, AgentBoth, kBothDialects, DialectName);

// One node goes through a chain of reports, so each expected value depends on the steps before it.
// The over-long texts split the databases: PostgreSQL refuses them for the column's length, while
// SQLite does not enforce declared lengths and stores them.
TEST_P(AgentBoth, Reports) {
  const auto node = AddNode("n1");
  auto hb = Open(
      "POST", "/api/v1/agent/heartbeat",
      R"({"node_id":"n1","online":true,"warp_connected":true,"current_ip":"2.2.2.2","ip_region":"JP","connections":4})");
  EXPECT_EQ(hb.status, 200);
  auto n = StoredNode(node.ID);
  EXPECT_EQ(n.Status, "online");
  EXPECT_EQ(n.WARPStatus, "connected");
  EXPECT_EQ(n.CurrentIP, "2.2.2.2");
  EXPECT_EQ(n.IPRegion, "JP");
  EXPECT_EQ(n.CurrentConnections, 4);
  EXPECT_TRUE(n.LastHeartbeat.has_value());

  // A storage failure of one write is logged; the later writes and the answer go on.
  auto longIP = Open(
      "POST", "/api/v1/agent/heartbeat",
      R"({"node_id":"n1","online":false,"current_ip":")" + std::string(65, '9') + R"(","connections":1})");
  EXPECT_EQ(longIP.status, 200);
  n = StoredNode(node.ID);
  EXPECT_EQ(n.Status, "offline");
  EXPECT_EQ(n.CurrentConnections, 1);
  EXPECT_EQ(sink_->Entries("更新节点 IP 失败").size(), pg() ? 1u : 0u);
  EXPECT_EQ(n.CurrentIP, pg() ? "2.2.2.2" : std::string(65, '9'));

  // The second service name has 33 characters, which PostgreSQL refuses. The netflix entry has to
  // be stored whichever of the two is handled first.
  auto unlock = Open("POST", "/api/v1/agent/unlock/report",
                     R"({"node_id":"n1","unlocks":{"netflix":{"unlocked":true,"region":"US"},")" +
                         std::string(33, 's') + R"(":{"unlocked":true}}})");
  EXPECT_EQ(unlock.status, 200) << unlock.body;
  EXPECT_EQ(Count("unlock_statuses"), pg() ? 1 : 2) << "a failed entry is skipped, the others written";
  auto failed = sink_->Entries("更新解锁状态失败");
  // Must stay fatal: the block below reads failed[0].
  ASSERT_EQ(failed.size(), pg() ? 1u : 0u);
  if (pg()) {
    EXPECT_EQ(failed[0].at("service"), std::string(33, 's').c_str());
    EXPECT_TRUE(failed[0].contains("error"));
  }
  ASSERT_EQ(Open("POST", "/api/v1/agent/unlock/report",
                 R"({"node_id":"n1","unlocks":{"netflix":{"unlocked":false,"region":"JP"}}})")
                .status,
            200);
  // Reporting netflix again updates its row, so the count does not grow.
  EXPECT_EQ(Count("unlock_statuses"), pg() ? 1 : 2);

  auto change = Open("POST", "/api/v1/agent/ip/change/result",
                     R"({"node_id":"n1","old_ip":"2.2.2.2","new_ip":"3.3.3.3","success":true})");
  EXPECT_EQ(change.status, 200);
  EXPECT_EQ(StoredNode(node.ID).CurrentIP, "3.3.3.3");
  EXPECT_EQ(StoredNode(node.ID).IPRegion, "");
  auto failedChange = Open("POST", "/api/v1/agent/ip/change/result",
                           R"({"node_id":"n1","new_ip":"4.4.4.4","success":false})");
  EXPECT_EQ(failedChange.status, 200);
  // Found by its new address, which no other report in this test uses.
  auto row = db_->QueryOne("SELECT success FROM ip_change_logs WHERE new_ip = ?", {std::string("4.4.4.4")});
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->Bool(0)) << "a failed change is stored with success false";

  // A change that could not be recorded is not acknowledged as recorded.
  auto longReason = Open(
      "POST", "/api/v1/agent/ip/change/result",
      R"({"node_id":"n1","new_ip":"5.5.5.5","success":true,"reason":")" + std::string(65, 'r') + R"("})");
  EXPECT_EQ(longReason.status, pg() ? 500 : 200) << longReason.body;
  EXPECT_EQ(StoredNode(node.ID).CurrentIP, pg() ? "3.3.3.3" : "5.5.5.5");
}

// The status write decides the fate of the whole heartbeat. If it fails, the answer is 503 and
// nothing else is written, unlike a failed address write, which is only logged.
TEST_P(AgentBoth, HeartbeatWhoseStatusWriteFailsAnswers503) {
  const auto node = AddNode("n1");
  // The database refuses writes of the status column alone, the way a failing
  // database would refuse the first write of the heartbeat.
  const std::vector<std::string> refuse =
      pg() ? std::vector<std::string>{"CREATE FUNCTION refuse_status() RETURNS trigger AS $$ BEGIN RAISE "
                                      "EXCEPTION 'status writes refused'; END $$ LANGUAGE plpgsql",
                                      "CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON nodes FOR EACH "
                                      "ROW EXECUTE FUNCTION refuse_status()"}
           : std::vector<std::string>{"CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON nodes BEGIN "
                                      "SELECT RAISE(ABORT, 'status writes refused'); END"};
  // Order matters on PostgreSQL, where the trigger needs its function to exist first. Both
  // triggers fire only for updates that set status, so writes of the address or the connection
  // count would still succeed.
  for (const auto& sql : refuse) ASSERT_TRUE(db_->Exec(sql).ok()) << sql;
  const std::string beat = R"({"node_id":"n1","online":true,"current_ip":"7.7.7.7","connections":3})";
  // Taken just before the request. As the trigger does not block the other columns, an unchanged
  // record shows that the handler stopped after the failed status write.
  const auto before = models::ToJson(StoredNode(node.ID));
  auto r = Open("POST", "/api/v1/agent/heartbeat", beat);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"数据库不可用"})");
  EXPECT_EQ(models::ToJson(StoredNode(node.ID)), before) << "nothing of the heartbeat written";
  auto failed = sink_->Entries("更新节点状态失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level"), "error");
  EXPECT_NE(std::string(failed[0].at("error").as_string().c_str()).find("status writes refused"),
            std::string::npos);
  // A heartbeat for no node writes no status and is still acknowledged.
  EXPECT_EQ(Open("POST", "/api/v1/agent/heartbeat", R"({"node_id":"ghost","online":true})").status, 200);

  // PostgreSQL requires the table name when dropping a trigger; SQLite's syntax has no such
  // clause.
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_status" + std::string(pg() ? " ON nodes" : "")).ok());
  // The very same body now succeeds, so the earlier refusal came from the trigger and left nothing
  // behind that blocks later heartbeats.
  auto ok = Open("POST", "/api/v1/agent/heartbeat", beat);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"commands":[],"message":"心跳已接收"})");
  auto n = StoredNode(node.ID);
  EXPECT_EQ(n.Status, "online");
  EXPECT_EQ(n.CurrentIP, "7.7.7.7");
  EXPECT_EQ(n.CurrentConnections, 3);
  // Still the single entry from the refused write: neither the ghost heartbeat nor the repeated
  // one logged a status failure.
  EXPECT_EQ(sink_->Entries("更新节点状态失败").size(), 1u);
}

}  // namespace
}  // namespace apitest
