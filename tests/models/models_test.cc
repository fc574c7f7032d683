/*
 * Compares the JSON of the model records with whole expected strings, so key order, nulls,
 * left-out keys and the form of times all count. Two builders fill a user and a node from fixed
 * times, and the tests then set the optional fields themselves. The part of a node's JSON that
 * stays the same is kept in one string, shared by the node and group tests. The fixture sets the
 * time zone to UTC, matching the Z at the end of the expected times.
 */
#include "models/models.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

namespace {

using base::Time;

const Time kT0 = Time::FromUnix(1700000000);             // 2023-11-14T22:13:20Z
// Trailing zeros of the fraction are dropped, so 500000000 ns is written as .5, while a time on
// the full second has no fraction at all.
const Time kT5 = Time::FromUnix(1700000000, 500000000);  // .5
const Time kT9 = Time::FromUnix(1700000001, 123456789);  // .123456789

class ModelsJson : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ for certain only after tzset, so each change of the
    // variable is followed by one.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// The hash and the deletion time are filled in so that their absence from the JSON means
// something. ExpireAt, NodeGroupID and NodeGroup stay unset for the test to add.
models::User SampleUser() {
  models::User u;
  u.ID = 7;
  u.Username = "alice";
  u.PasswordHash = "$2a$10$secrethash";
  u.TrafficQuota = 1073741824;
  u.TrafficUsed = -3;
  u.Status = "active";
  u.CreatedAt = kT0;
  u.UpdatedAt = kT5;
  u.DeletedAt = kT9;
  return u;
}

// These values are repeated in kNodeHead, so a change here needs the same change there.
// NodeGroupID, UnlockStatuses and LastHeartbeat stay unset; they belong to the part that each test
// writes out.
models::Node SampleNode() {
  models::Node n;
  n.ID = 2;
  n.NodeID = "hk-01";
  n.Name = "Hong Kong 1";
  n.Host = "10.0.0.2";
  n.Port = 1080;
  n.Region = "hk";
  n.Country = "CN";
  n.CurrentIP = "203.0.113.9";
  n.IPRegion = "HK";
  n.Weight = 100;
  n.MaxConnections = 1000;
  n.CurrentConnections = 4;
  n.Status = "online";
  n.WARPStatus = "connected";
  n.CreatedAt = kT0;
  n.UpdatedAt = kT5;
  return n;
}

// Not a complete object: it ends in a comma after warp_status, and each use appends the remaining
// keys and the closing brace.
constexpr const char* kNodeHead =
    R"({"id":2,"node_id":"hk-01","name":"Hong Kong 1","host":"10.0.0.2","port":1080,"region":"hk",)"
    R"("country":"CN","current_ip":"203.0.113.9","ip_region":"HK","weight":100,"max_connections":1000,)"
    R"("current_connections":4,"status":"online","warp_status":"connected",)";

TEST_F(ModelsJson, UserHidesHashAndDeletionMark) {
  models::User u = SampleUser();
  // Unset fields differ: expire_at and node_group_id are written as null, while node_group has no
  // key at all.
  EXPECT_EQ(models::ToJson(u),
            R"({"id":7,"username":"alice","traffic_quota":1073741824,"traffic_used":-3,"expire_at":null,)"
            R"("node_group_id":null,"status":"active","created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"2023-11-14T22:13:20.5Z"})");

  u.ExpireAt = kT9;
  u.NodeGroupID = 3;
  // The group's node list is empty, so the nested object has no nodes key. The group itself comes
  // last, after updated_at.
  u.NodeGroup = std::make_shared<models::NodeGroup>(models::NodeGroup{3, "g", "d", {}, kT0, kT0});
  EXPECT_EQ(models::ToJson(u),
            R"({"id":7,"username":"alice","traffic_quota":1073741824,"traffic_used":-3,)"
            R"("expire_at":"2023-11-14T22:13:21.123456789Z","node_group_id":3,"status":"active",)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.5Z",)"
            R"("node_group":{"id":3,"name":"g","description":"d","created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"2023-11-14T22:13:20Z"}})");
}

TEST_F(ModelsJson, NodeUnlockStatusesOnlyWhenPresentAndInPlace) {
  models::Node n = SampleNode();
  EXPECT_EQ(models::ToJson(n), std::string(kNodeHead) +
                                   R"("node_group_id":null,"created_at":"2023-11-14T22:13:20Z",)"
                                   R"("updated_at":"2023-11-14T22:13:20.5Z","last_heartbeat":null})");

  // The list stands between warp_status and node_group_id, which is right where kNodeHead ends. In
  // the second entry the empty region is still written, as "".
  n.UnlockStatuses = {{11, 2, "netflix", true, "HK", kT9}, {12, 2, "disney", false, "", kT0}};
  n.NodeGroupID = 4;
  n.LastHeartbeat = kT9;
  EXPECT_EQ(
      models::ToJson(n),
      std::string(kNodeHead) +
          R"("unlock_statuses":[)"
          R"({"id":11,"node_id":2,"service":"netflix","unlocked":true,"region":"HK",)"
          R"("detected_at":"2023-11-14T22:13:21.123456789Z"},)"
          R"({"id":12,"node_id":2,"service":"disney","unlocked":false,"region":"",)"
          R"("detected_at":"2023-11-14T22:13:20Z"}],)"
          R"("node_group_id":4,"created_at":"2023-11-14T22:13:20Z",)"
          R"("updated_at":"2023-11-14T22:13:20.5Z","last_heartbeat":"2023-11-14T22:13:21.123456789Z"})");
}

TEST_F(ModelsJson, NodeGroupNodesBetweenDescriptionAndCreatedAt) {
  // The first {} is the node list, which is left out when empty. The last one is UpdatedAt: a
  // default time is written as the first day of year 1, not as null.
  models::NodeGroup g{5, "asia", "east", {}, kT0, {}};
  EXPECT_EQ(models::ToJson(g),
            R"({"id":5,"name":"asia","description":"east","created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  // The node is written in full, just as it is on its own. Its node_group_id stays null, as being
  // listed in group 5 does not set it.
  g.Nodes = {SampleNode()};
  EXPECT_EQ(models::ToJson(g),
            R"({"id":5,"name":"asia","description":"east","nodes":[)" + std::string(kNodeHead) +
                R"("node_group_id":null,"created_at":"2023-11-14T22:13:20Z",)"
                R"("updated_at":"2023-11-14T22:13:20.5Z","last_heartbeat":null}],)"
                R"("created_at":"2023-11-14T22:13:20Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(ModelsJson, OtherRecords) {
  // The records below are filled by position, so a member added or moved in a model shifts the
  // values. The numbers in ConnectionLog all differ (1, 2, 3, 443, 10, 20, 30), which makes two
  // swapped fields show.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {models::ToJson(models::IPChangeLog{1, 2, "1.1.1.1", "2.2.2.2", "manual", false, kT5}),
       R"({"id":1,"node_id":2,"old_ip":"1.1.1.1","new_ip":"2.2.2.2","reason":"manual","success":false,)"
       R"("created_at":"2023-11-14T22:13:20.5Z"})"},
      {models::ToJson(models::ConnectionLog{1, 2, 3, "127.0.0.1", "example.com", 443, 10, 20, 30, "ok", kT0}),
       R"({"id":1,"user_id":2,"node_id":3,"client_ip":"127.0.0.1","target_host":"example.com",)"
       R"("target_port":443,"bytes_in":10,"bytes_out":20,"duration":30,"status":"ok",)"
       R"("created_at":"2023-11-14T22:13:20Z"})"},
      {models::ToJson(models::IPRefreshRule{9, std::nullopt, "interval", "3600", 300, true, kT0, kT5}),
       R"({"id":9,"node_group_id":null,"trigger_type":"interval","trigger_value":"3600","cooldown":300,)"
       R"("enabled":true,"created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.5Z"})"},
      {models::ToJson(models::IPRefreshRule{9, 6, "t", "", 0, false, kT0, kT0}),
       R"({"id":9,"node_group_id":6,"trigger_type":"t","trigger_value":"","cooldown":0,"enabled":false,)"
       R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})"},
      {models::ToJson(models::InstallStatus{1, true, "sqlite", false, "admin", "Quorvel", kT0, kT5}),
       R"({"id":1,"installed":true,"db_type":"sqlite","redis_enabled":false,"admin_user":"admin",)"
       R"("platform_name":"Quorvel","created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.5Z"})"},
      {models::ToJson(models::NodeStats{"hk-01", 12.5, 0.1, 3, 0, 7, kT9}),
       R"({"node_id":"hk-01","cpu_usage":12.5,"memory_usage":0.1,"network_in_mbps":3,"network_out_mbps":0,)"
       R"("connections":7,"last_update":"2023-11-14T22:13:21.123456789Z"})"},
  };
  // Whole doubles are written without a fraction: network_in_mbps is 3, not 3.0, and 0.1 stays
  // 0.1. A mismatch does not end the loop, so one run reports all records that differ.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
