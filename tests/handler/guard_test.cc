// The administrator check of the management routes as the server runs it: on
// the request's head before any body is read, and throttled per client
// address after repeated failures.
#include <chrono>
#include <string>

#include "fixture.h"
#include "harness.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnauthorized = R"({"error":"未授权"})";
constexpr std::string_view kChallenge = R"(Basic realm="Quorvel", charset="UTF-8")";
// Another client address: all of 127.0.0.0/8 reaches the server on 127.0.0.1.
constexpr const char* kOther = "127.0.0.2";

class AdminGuard : public ApiFixture {};

TEST_F(AdminGuard, AnUnauthenticatedBodyIsNeverRead) {
  const auto users = Count("users");
  for (const std::string& auth : {std::string(), BasicAuth(kAdminUser, "wrong") + "\r\n"}) {
    // 16 MiB announced, 1 KiB sent: the 401 comes without the rest.
    httptest::Conn c(static_cast<uint16_t>(port_));
    c.Send("POST /api/v1/users HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n" + auth + "\r\n" +
           std::string(1024, '{'));
    ASSERT_TRUE(c.Readable(30s)) << "no answer before the body";
    httptest::Reply r = c.Read();
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_EQ(r.Header("WWW-Authenticate"), kChallenge);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(10s)) << "the connection ends after the refusal";
  }
  EXPECT_EQ(Count("users"), users);

  // The administrator's request with a body goes through as before.
  auto created = Call("POST", "/api/v1/users", R"({"username":"bob","password":"pw"})");
  EXPECT_EQ(created.status, 201) << created.body;
}

// Small settings: 5 failures within a minute, then a fixed pause of 2 s.
class Throttled : public ApiFixture {
 protected:
  void Configure(config::Config& cfg) const override {
    cfg.Server.LoginFailLimit = 5;
    cfg.Server.LoginFailWindow = 60;
    cfg.Server.LoginFailDelay = 2;
    cfg.Server.LoginFailMaxDelay = 2;
  }
  static constexpr auto kPause = 2s;

  struct Attempt {
    int status = 0;
    std::chrono::steady_clock::duration took{};
  };
  // GET /api/v1/users from `source` with the given Authorization line (none when empty).
  Attempt Try(const std::string& authorization, const std::string& source = "127.0.0.1") {
    const auto start = std::chrono::steady_clock::now();
    httptest::Conn c(static_cast<uint16_t>(port_), "127.0.0.1", source);
    c.Send("GET /api/v1/users HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + authorization + "\r\n");
    int status = c.Read().status;
    return {status, std::chrono::steady_clock::now() - start};
  }
  const std::string wrong_ = BasicAuth(kAdminUser, "wrong") + "\r\n";
  const std::string right_ = BasicAuth(kAdminUser, kAdminPass) + "\r\n";
};

TEST_F(Throttled, SixthFailureWaitsAndASuccessResets) {
  for (int i = 0; i < 5; ++i) {
    auto a = Try(wrong_);
    ASSERT_EQ(a.status, 401);
    EXPECT_LT(a.took, kPause) << "failure " << i + 1 << " is within the limit";
  }
  auto sixth = Try(wrong_);
  EXPECT_EQ(sixth.status, 401);
  EXPECT_GE(sixth.took, kPause) << "the sixth attempt waits the pause";

  auto other = Try(wrong_, kOther);
  EXPECT_EQ(other.status, 401);
  EXPECT_LT(other.took, kPause) << "another address is not throttled";
  auto bare = Try("");
  EXPECT_EQ(bare.status, 401);
  EXPECT_LT(bare.took, kPause) << "a request without credentials guesses nothing and is not paused";

  auto success = Try(right_);
  EXPECT_EQ(success.status, 200) << "the right password still gets in";
  EXPECT_GE(success.took, kPause) << "after the pause, like any attempt from the address";

  for (int i = 0; i < 5; ++i) {
    auto a = Try(wrong_);
    ASSERT_EQ(a.status, 401);
    EXPECT_LT(a.took, kPause) << "the success reset the count: failure " << i + 1;
  }
  EXPECT_GE(Try(wrong_).took, kPause) << "and the sixth waits again";
  EXPECT_EQ(sink_->Entries("管理员认证失败").size(), 14u) << "every refusal is warned";
}

}  // namespace
}  // namespace apitest
