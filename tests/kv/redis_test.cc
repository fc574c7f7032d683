/*
 * Drives the Redis client over real connections: the replies it returns, the difference between an
 * error reply and an outage, the secrecy of passwords, and its behaviour when a server stops or
 * freezes. A small wrapper gives each client its own log sink, so a test can count what that
 * client logged. Tests that set a password or break the server start a private one, while the
 * first test shares a server and keeps to its own database.
 */
#include "kv/redis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "redis_server.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client together with its log. Both members can be replaced, which the outage test does each
// round so that its log counts start from zero.
struct Client {
  std::shared_ptr<qvtest::CaptureSink> sink = std::make_shared<qvtest::CaptureSink>();
  std::unique_ptr<kv::Redis> redis;
  Client(int port, std::string password = "", int64_t db = 0) {
    kv::RedisOptions o;
    o.port = port;
    o.password = std::move(password);
    o.db = db;
    o.timeout = 300ms;
    o.retryAfter = 500ms;
    redis = std::make_unique<kv::Redis>(o, std::make_shared<base::Logger>(sink));
  }
  base::Result<kv::Reply> operator()(std::vector<std::string> args) { return redis->Command(args); }
};

TEST(Redis, RepliesOfEachKindAndErrorRepliesLeaveTheServerUp) {
  QV_REQUIRE_REDIS();
  Client c(kvtest::SharedRedisPort(), "", 3);  // a database of its own
  ASSERT_TRUE(c({"DEL", "t:k", "t:list"}).ok());
  // Values travel as they are, a zero byte and a space included.
  const std::string value("a b\0c", 5);
  // The length 5 was passed to the string's constructor on purpose: from the literal alone it
  // would end at the zero byte, as "a b".
  auto set = c({"SET", "t:k", value});
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->text, "OK");
  auto got = c({"GET", "t:k"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->text, value);
  // A missing key is a successful reply that is nil, not an error.
  EXPECT_TRUE(c({"GET", "t:none"})->nil());
  // RPUSH answers with the new length, which is 2 only because the DEL above removed what an
  // earlier run may have left.
  EXPECT_EQ(c({"RPUSH", "t:list", "x", "y"})->integer, 2);
  auto list = c({"LRANGE", "t:list", "0", "-1"});
  ASSERT_EQ(list->elements.size(), 2u);
  EXPECT_EQ(list->elements[1].text, "y");

  auto wrong = c({"HGETALL", "t:k"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("WRONGTYPE"), std::string::npos) << wrong.error().text();
  EXPECT_TRUE(c({"GET", "t:k"}).ok()) << "a command's error is no outage";
  EXPECT_TRUE(c.sink->Entries("Redis 不可用").empty());

  // The database was selected: the default one has no such key.
  Client other(kvtest::SharedRedisPort(), "", 0);
  auto elsewhere = other({"EXISTS", "t:k"});
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->integer, 0);
}

TEST(Redis, PasswordIsSentAndNeverShown) {
  const std::string secret = "s3cret-Pa55";
  kvtest::RedisServer server(secret);
  Client good(server.port(), secret);
  auto ping = good({"PING"});
  ASSERT_TRUE(ping.ok()) << ping.error().text();
  EXPECT_EQ(ping->text, "PONG");

  for (const std::string& pass : {std::string("wrong-one"), std::string()}) {
    Client bad(server.port(), pass);
    auto r = bad({"SET", "k", "v"});
    ASSERT_FALSE(r.ok()) << "password '" << pass << "'";
    for (const auto& line : bad.sink->Lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      // The second round has an empty password, and find("") matches at position 0 of any line, so
      // this check makes sense only for the other one.
      if (!pass.empty()) {
        EXPECT_EQ(line.find(pass), std::string::npos) << line;
      }
    }
    if (!pass.empty()) {
      EXPECT_EQ(r.error().text().find(pass), std::string::npos) << r.error().text();
    }
  }
}

// A server that dies or freezes costs one time-out, then fast failures, one
// Warn; once it is back the client recovers on its own and says so.
TEST(Redis, OutageFailsFastAndRecovers) {
  kvtest::RedisServer server;
  Client c(server.port());
  ASSERT_TRUE(c({"SET", "k", "v"}).ok());

  for (const char* how : {"stopped", "frozen"}) {
    SCOPED_TRACE(how);
    c.sink = std::make_shared<qvtest::CaptureSink>();
    kv::RedisOptions o;
    o.port = server.port();
    o.timeout = 300ms;
    // The twenty calls below have to fit into this pause, in which the client refuses without
    // trying the server.
    o.retryAfter = 500ms;
    c.redis = std::make_unique<kv::Redis>(o, std::make_shared<base::Logger>(c.sink));
    ASSERT_TRUE(c({"GET", "k"}).ok());  // a pooled connection, as a running service has
    if (std::string(how) == "stopped") {
      server.Stop();
    } else {
      server.Freeze();
    }
    auto t0 = Clock::now();
    // The first call runs into the pooled connection. Each call may use up its 300 ms time-out,
    // and 1500 ms leaves room for both. In the frozen round the kernel can still accept a
    // connection for the halted process, so it is the reply that does not come.
    EXPECT_FALSE(c({"GET", "k"}).ok());
    EXPECT_FALSE(c({"GET", "k"}).ok());  // a second try, on a new connection, also bounded
    EXPECT_LT(Clock::now() - t0, 1500ms);
    t0 = Clock::now();
    // A single real attempt on a frozen server would take 300 ms and break the 100 ms bound for
    // all twenty.
    for (int i = 0; i < 20; ++i) {
      auto r = c({"GET", "k"});
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(kv::ErrRedisDown)) << r.error().text();
    }
    EXPECT_LT(Clock::now() - t0, 100ms) << "refused at once while down";
    ASSERT_EQ(c.sink->Entries("Redis 不可用").size(), 1u);
    EXPECT_EQ(c.sink->Entries("Redis 不可用")[0].at("level").as_string(), "warn");

    if (std::string(how) == "stopped") {
      server.Start();
      // A separate client puts k back, since the restarted server kept nothing. It logs to the
      // same sink, so an outage or recovery entry of its own would upset the counts below.
      ASSERT_TRUE(kv::Redis(o, std::make_shared<base::Logger>(c.sink)).Command({"SET", "k", "v"}).ok());
    } else {
      server.Thaw();
    }
    bool back = false;
    // Up to 100 tries with 50 ms between them give about 5 s, ten times the retry pause.
    for (int i = 0; i < 100 && !back; ++i) {
      back = c({"GET", "k"}).ok();
      if (!back) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(c.sink->Entries("Redis 已恢复").size(), 1u);
    EXPECT_EQ(c.sink->Entries("Redis 不可用").size(), 1u);
  }
}

}  // namespace
