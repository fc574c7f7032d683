// The operator's side of the API server: the agent token, the version route and
// administrators listed beside the install record's.
#include <regex>

#include "cmd/scheduler/version.h"
#include "fixture.h"
#include "repository/administrators.h"

namespace apitest {
namespace {

constexpr std::string_view kUnauthorized = R"({"error":"未授权"})";
constexpr const char* kToken = "agent-token-0123456789";

struct AgentRoute {
  const char* target;
  const char* body;
  const char* answer;
};
const AgentRoute kAgentRoutes[] = {
    {"/api/v1/agent/heartbeat", R"({"node_id":"n1","online":true})",
     R"({"commands":[],"message":"心跳已接收"})"},
    {"/api/v1/agent/unlock/report", R"({"node_id":"n1","unlocks":{}})", nullptr},
    {"/api/v1/agent/ip/change/result",
     R"({"node_id":"n1","old_ip":"1.1.1.1","new_ip":"2.2.2.2","success":true})", nullptr},
};

class AgentToken : public ApiFixture {
 protected:
  void Configure(config::Config& cfg) const override {
    cfg.Server.LoginFailLimit = 0;
    cfg.Server.AgentToken = kToken;
  }
};

TEST_F(AgentToken, AgentRoutesNeedTheBearerToken) {
  const uint64_t n1 = AddNode("n1").ID;
  const std::string right = std::string("Authorization: Bearer ") + kToken;
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer"},
      {"Authorization: Bearer "},
      {"Authorization: Bearer wrong"},
      {right.substr(0, right.size() - 1)},  // a prefix of the token
      {right + "x"},                        // the token and more
      {std::string("Authorization: Basic ") + kToken},
      {std::string("Authorization: ") + kToken},
      {std::string("X-Agent-Token: ") + kToken},
      {BasicAuth(kAdminUser, kAdminPass)},  // the administrator is no agent
  };
  for (const auto& route : kAgentRoutes) {
    for (size_t i = 0; i < refused.size(); ++i) {
      auto r = Open("POST", route.target, route.body, refused[i]);
      EXPECT_EQ(r.status, 401) << route.target << " headers #" << i;
      EXPECT_EQ(r.body, kUnauthorized) << route.target << " headers #" << i;
      // Refused before the body is read: even a broken body answers 401.
      EXPECT_EQ(Open("POST", route.target, "{bad", refused[i]).status, 401);
    }
  }
  EXPECT_TRUE(sink_->Entries("收到心跳").empty()) << "no refused report reached a handler";
  EXPECT_EQ(StoredNode(n1).Status, "offline") << "a refused heartbeat changed the node";

  for (const std::string& header : {right, std::string("Authorization: bearer ") + kToken,
                                    std::string("authorization: BEARER  ") + kToken}) {
    for (const auto& route : kAgentRoutes) {
      auto r = Open("POST", route.target, route.body, {header});
      EXPECT_EQ(r.status, 200) << route.target << " " << header << " " << r.body;
      if (route.answer != nullptr) {
        EXPECT_EQ(r.body, route.answer);
      }
    }
  }
  EXPECT_EQ(sink_->Entries("收到心跳").size(), 3u);
  EXPECT_EQ(StoredNode(n1).Status, "online");
  // The token guards the agent routes only.
  EXPECT_EQ(Open("GET", "/health").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/nodes").status, 200);
  EXPECT_EQ(Open("GET", "/api/v1/nodes", "", {right}).status, 401);
}

// Without a token the agent routes stay open (api_test checks them with no
// credentials); a bearer header of any kind is ignored then.
TEST_F(ApiFixture, AgentRoutesOpenWithoutAToken) {
  AddNode("n1");
  for (const auto& route : kAgentRoutes) {
    EXPECT_EQ(Open("POST", route.target, route.body, {"Authorization: Bearer whatever"}).status, 200)
        << route.target;
  }
}

TEST_F(ApiFixture, VersionIsOpen) {
  auto r = Open("GET", "/api/v1/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Keys(r.Object()), (std::vector<std::string>{"commit", "version"}));
  EXPECT_EQ(r.body,
            std::string(R"({"commit":")") + cmd::kCommit + R"(","version":")" + cmd::kVersion + "\"}");
  // The version of the CMake project; the commit a hexadecimal abbreviation or "unknown".
  EXPECT_TRUE(std::regex_match(std::string(cmd::kVersion), std::regex(R"(\d+\.\d+\.\d+)"))) << cmd::kVersion;
  EXPECT_TRUE(std::regex_match(std::string(cmd::kCommit), std::regex("[0-9a-f]{7,40}|unknown")))
      << cmd::kCommit;
}

// An administrator listed in the administrators table signs in like the install
// record's own, while the user is active and not deleted. The changes here are
// made beside the server, as by another instance: they count within the age
// the guard's cache allows.
TEST_F(ApiFixture, ListedAdministratorsSignIn) {
  auto bob = AddUser("bob", "bob-pass");
  AddUser("carol", "carol-pass");
  repository::AdministratorRepository admins(db_);
  const auto asBob = [&] {
    SeenByTheGuard();
    return Open("GET", "/api/v1/users", "", {BasicAuth("bob", "bob-pass")}).status;
  };
  EXPECT_EQ(asBob(), 401) << "not listed yet";
  ASSERT_TRUE(admins.Add(bob.ID).ok());
  EXPECT_EQ(asBob(), 200);
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth("bob", "wrong")}).status, 401);
  EXPECT_EQ(Open("GET", "/api/v1/users", "", {BasicAuth("carol", "carol-pass")}).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/users").status, 200) << "the install record's administrator still signs in";

  auto u = StoredUser(bob.ID);
  u.Status = "disabled";
  ASSERT_TRUE(repos_->User.Update(u).ok());
  EXPECT_EQ(asBob(), 401) << "a listed administrator must be active";
  u.Status = "active";
  ASSERT_TRUE(repos_->User.Update(u).ok());
  EXPECT_EQ(asBob(), 200);

  ASSERT_TRUE(repos_->User.Delete(bob.ID).ok());
  EXPECT_EQ(asBob(), 401);
  auto names = admins.Names();
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty()) << "deleted users are not named";

  auto removed = admins.Remove(bob.ID);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  removed = admins.Remove(bob.ID);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
}

}  // namespace
}  // namespace apitest
