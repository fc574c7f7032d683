// The server's defences over real connections on loopback: connection caps,
// header time-outs for slow clients, guards that judge a request before its
// body is read, and guard pauses that hold no worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using httptest::Conn;
using httptest::Fetch;
using httptest::Harness;
using httptest::Reply;
using namespace std::chrono_literals;

// 127.0.0.0/8 is all loopback: a client bound to 127.0.0.2 is another address
// to the server on 127.0.0.1.
constexpr const char* kOther = "127.0.0.2";

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// One GET on a fresh connection from `source`: its status, or nullopt when
// the server closed the connection instead.
std::optional<int> TryGet(uint16_t port, const std::string& source = "") {
  try {
    Conn c(port, "127.0.0.1", source);
    c.Send(Get("/"));
    if (!c.Readable(5s)) return std::nullopt;
    return c.Read().status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Retries TryGet until it is answered (the server notices a closed
// connection asynchronously) or the attempts run out.
std::optional<int> GetOnceRoomIsFree(uint16_t port, const std::string& source = "") {
  for (int i = 0; i < 100; ++i) {
    if (auto st = TryGet(port, source)) return st;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

http::Response Counted(std::atomic<int>& n) {
  ++n;
  return http::Text(200, "ok");
}

// With the total cap reached a newcomer is admitted in place of the connection
// that has waited longest for a request header, a trickled header and a
// kept-alive idle one alike; the per-address cap still refuses outright.
TEST(Limits, FullCapEvictsTheLongestHeaderWait) {
  std::atomic<int> served{0}, slow_served{0};
  http::ServerOptions opts;
  opts.max_connections = 3;
  opts.max_connections_per_ip = 3;
  Harness h(
      [&](http::Request& r) {
        if (r.path == "/slow") ++slow_served;
        return Counted(served);
      },
      opts);
  const std::string partial = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: a";

  // The waits begin in this order: a's at its accept, k's when its answer has
  // gone out, b's at its accept.
  Conn a(h.port());
  a.Send(partial);
  // Listeners on several threads take connections in no fixed order: each
  // connection here must have been accepted before the next one connects.
  constexpr auto kAccepted = 300ms;
  std::this_thread::sleep_for(kAccepted);
  Conn k(h.port());
  k.Send(Get("/"));
  ASSERT_EQ(k.Read().status, 200);
  std::this_thread::sleep_for(200ms);  // the wait begins once the write has returned on the server
  Conn b(h.port());
  b.Send(partial);
  std::this_thread::sleep_for(kAccepted);

  Conn same(h.port());
  EXPECT_TRUE(same.ClosedWithin(5s)) << "beyond the per-address cap the newcomer is refused";
  EXPECT_FALSE(a.Readable(300ms)) << "and nobody is evicted for it";

  // Each newcomer is answered; the oldest wait is closed, unanswered.
  struct Step {
    const char* source;
    Conn* evicted;
  };
  std::vector<std::unique_ptr<Conn>> fresh;
  const std::vector<Step> steps = {{kOther, &a}, {kOther, &k}, {kOther, &b}, {"", nullptr}};
  for (size_t i = 0; i < steps.size(); ++i) {
    fresh.push_back(std::make_unique<Conn>(h.port(), "127.0.0.1", steps[i].source));
    fresh.back()->Send(Get("/"));
    ASSERT_TRUE(fresh.back()->Readable(5s)) << "newcomer " << i << " is not answered";
    EXPECT_EQ(fresh.back()->Read().status, 200) << "newcomer " << i;
    // The last one takes the place of the first newcomer, now the oldest idle one.
    Conn* gone = steps[i].evicted != nullptr ? steps[i].evicted : fresh.front().get();
    EXPECT_TRUE(gone->ClosedWithin(5s)) << "step " << i << ": the oldest wait is closed without an answer";
  }
  EXPECT_EQ(slow_served.load(), 0);
  EXPECT_EQ(served.load(), 5);
  fresh[1]->Send(Get("/"));
  EXPECT_EQ(fresh[1]->Read().status, 200) << "the connections left go on serving";
  fresh[2]->Send(Get("/"));
  EXPECT_EQ(fresh[2]->Read().status, 200);
}

// Connections that are past their header (one in a handler, one sending its
// body) are never evicted: with all of them busy the newcomer is refused.
TEST(Limits, FullCapOfBusyConnectionsRefusesTheNewcomer) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> holding{0};
  http::ServerOptions opts;
  opts.max_connections = 2;
  opts.max_connections_per_ip = 0;
  Harness h(
      [&](http::Request& r) {
        if (r.path == "/hold") {
          ++holding;
          gate.wait();
        }
        return http::Text(200, std::to_string(r.body.size()));
      },
      opts);

  Conn handling(h.port());
  handling.Send(Get("/hold"));
  Conn uploading(h.port());
  uploading.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(uploading.ReadRaw(25), "HTTP/1.1 100 Continue\r\n\r\n") << "its header has been read";
  uploading.Send("abc");
  while (holding.load() < 1) std::this_thread::sleep_for(5ms);

  Conn over(h.port());
  EXPECT_TRUE(over.ClosedWithin(5s)) << "no connection waits for a header";
  EXPECT_EQ(TryGet(h.port(), kOther), std::nullopt) << "the total cap counts every address";

  release.set_value();
  EXPECT_EQ(handling.Read().status, 200);
  uploading.Send("def");
  EXPECT_EQ(uploading.Read().body, "6") << "the body being read was not cut off";
  EXPECT_EQ(GetOnceRoomIsFree(h.port()), 200) << "once a connection waits for a header again";
}

TEST(Limits, PerAddressCapLeavesOtherAddressesAlone) {
  http::ServerOptions opts;
  opts.max_connections_per_ip = 2;
  std::atomic<int> served{0};
  Harness h([&served](http::Request&) { return Counted(served); }, opts);

  Conn a(h.port(), "127.0.0.1", kOther), b(h.port(), "127.0.0.1", kOther);
  a.Send(Get("/"));
  b.Send(Get("/"));
  ASSERT_EQ(a.Read().status, 200);
  ASSERT_EQ(b.Read().status, 200);
  Conn third(h.port(), "127.0.0.1", kOther);
  EXPECT_TRUE(third.ClosedWithin(5s)) << "a third connection from the same address";
  EXPECT_EQ(TryGet(h.port()), 200) << "127.0.0.1 is another address";

  b.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(b.Read().status, 200);
  EXPECT_EQ(GetOnceRoomIsFree(h.port(), kOther), 200);
}

// Clients that trickle a header byte every second: each holds its connection
// only until the header deadline, the per-address cap bounds how many they
// hold, and a legitimate client is served meanwhile.
TEST(Limits, SlowClientsAreCutOffAndDoNotBlockOthers) {
  http::ServerOptions opts;
  opts.header_timeout = 3s;
  opts.max_connections_per_ip = 3;
  std::atomic<int> slow_served{0}, served{0};
  Harness h(
      [&](http::Request& r) {
        if (r.path == "/slow") ++slow_served;
        return Counted(served);
      },
      opts);

  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(std::make_unique<Conn>(h.port(), "127.0.0.1", kOther));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string header = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'a');
    std::vector<bool> open(slow.size(), true);
    for (size_t pos = 0; pos < header.size() && !stop; ++pos) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (!open[i]) continue;
        try {
          slow[i]->Send(std::string(1, header[pos]));
        } catch (const std::exception&) {
          open[i] = false;
        }
      }
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
    }
  });

  // Accepted before the fourth connects (listeners on several threads keep no order).
  std::this_thread::sleep_for(300ms);
  Conn fourth(h.port(), "127.0.0.1", kOther);
  EXPECT_TRUE(fourth.ClosedWithin(5s)) << "beyond the per-address cap";
  EXPECT_EQ(TryGet(h.port()), 200) << "a legitimate client is served while the slow ones trickle";
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(slow[i]->ClosedWithin(10s)) << "slow client " << i << " is closed at its header deadline";
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(slow_served.load(), 0) << "no slow request reached the handler";
  EXPECT_EQ(GetOnceRoomIsFree(h.port(), kOther), 200) << "their address is served again once they are gone";
}

// The header deadline of a new connection counts from the accept and that of a
// later request from its first byte; the wait between kept-alive requests has
// its own, longer limit.
TEST(Limits, FirstHeaderDeadlineAndIdleKeepAlive) {
  http::ServerOptions opts;
  opts.header_timeout = 1s;
  opts.idle_timeout = 30s;
  Harness h([](http::Request&) { return http::Text(200, "ok"); }, opts);

  Conn silent(h.port());
  EXPECT_TRUE(silent.ClosedWithin(10s)) << "a connection that never sends a request";

  Conn kept(h.port());
  kept.Send(Get("/"));
  ASSERT_EQ(kept.Read().status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(kept.Readable(0ms)) << "an idle kept-alive connection outlives the header deadline";
  kept.Send(Get("/"));
  EXPECT_EQ(kept.Read().status, 200);
  kept.Send("GET / HTTP/1.1\r\n");  // a header begun and never finished
  EXPECT_TRUE(kept.ClosedWithin(10s));
}

// A guarded route: the credentials are "Basic ok"; the check records what it saw.
struct GuardedRoutes {
  GuardedRoutes() {
    (void)http::SetMode("test");
    http::Guard guard;
    guard.check = [this](const http::Request& head) -> std::optional<http::Response> {
      ++checks;
      if (!head.body.empty()) ++bodies_seen;
      if (head.Header("Authorization") == "Basic ok") return std::nullopt;
      http::Response r = http::ErrorJson(401, "未授权");
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"test\"");
      return r;
    };
    auto handler = [this](const http::Request& r) {
      ++handled;
      return http::Text(200, std::to_string(r.body.size()));
    };
    router.POST("/guarded", http::Guarded{guard, handler});
    router.GET("/guarded", http::Guarded{guard, handler});
    router.GET("/open", handler);

    http::Guard slow;
    slow.pause = [this](const http::Request&) {
      ++pauses;
      paused.test_and_set();
      paused.notify_all();
      return pause;
    };
    slow.check = [this](const http::Request&) -> std::optional<http::Response> {
      ++checks;
      return std::nullopt;
    };
    router.GET("/paused", http::Guarded{slow, handler});
  }

  http::Router router;
  std::atomic<int> checks{0}, bodies_seen{0}, handled{0}, pauses{0};
  std::atomic_flag paused;
  std::chrono::milliseconds pause{2000};
};

TEST(Guard, RefusesBeforeTheBodyIsReadAndCloses) {
  GuardedRoutes g;
  Harness h(g.router);
  const std::string big = "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n";
  {
    // Only the header and a little of the 16 MiB body are sent: the answer
    // comes without the rest, so the server never waited for the body.
    Conn c(h.port());
    c.Send(big + "\r\n" + std::string(1024, 'x'));
    ASSERT_TRUE(c.Readable(10s));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"未授权"})");
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"test\"");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  {
    // No "100 Continue" invites the body of a refused request.
    Conn c(h.port());
    c.Send(big + "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Read().status, 401) << "the first answer on the wire";
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  {
    // A refused GET ends its keep-alive connection too.
    Conn c(h.port());
    c.Send(Get("/guarded") + Get("/open"));
    EXPECT_EQ(c.Read().status, 401);
    EXPECT_TRUE(c.ClosedWithin(10s)) << "the pipelined request is not served";
  }
  EXPECT_EQ(g.handled.load(), 0);
  EXPECT_EQ(g.bodies_seen.load(), 0) << "the check sees the head alone";
  EXPECT_EQ(g.checks.load(), 3);

  // Let through: the body is read, the handler runs, the check ran once.
  Conn c(h.port());
  c.Send("POST /guarded HTTP/1.1\r\nHost: x\r\nAuthorization: Basic ok\r\nContent-Length: 5\r\n\r\nhello");
  Reply ok = c.Read();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "5");
  c.Send(
      "POST /guarded HTTP/1.1\r\nHost: x\r\nAuthorization: Basic ok\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  EXPECT_EQ(c.Read().body, "4") << "the connection stays open after a success";
  EXPECT_EQ(g.checks.load(), 5) << "one check per request: the router does not repeat it";
  EXPECT_EQ(g.handled.load(), 2);
}

TEST(Guard, ARouterServedAsAPlainHandlerStillChecks) {
  GuardedRoutes g;
  Harness h([&g](http::Request& r) { return g.router.Serve(r); });
  EXPECT_EQ(httptest::Fetch(h.port(), "POST", "/guarded", {}, "body").status, 401);
  EXPECT_EQ(httptest::Fetch(h.port(), "POST", "/guarded", {{"Authorization", "Basic ok"}}, "body").body, "4");
  EXPECT_EQ(g.handled.load(), 1);
}

// Paused requests wait on timers: with more of them than the worker pool has
// threads (four), an unguarded request is still answered at once.
TEST(Guard, PausesHoldNoWorker) {
  GuardedRoutes g;
  Harness h(g.router);
  std::vector<std::unique_ptr<Conn>> waiting;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Conn>(h.port()));
    waiting.back()->Send(Get("/paused"));
  }
  while (g.pauses.load() < 8) std::this_thread::sleep_for(5ms);
  Conn open(h.port());
  open.Send(Get("/open"));
  EXPECT_EQ(open.Read().status, 200);
  for (auto& w : waiting) EXPECT_FALSE(w->Readable(0ms)) << "answered before its pause was over";
  for (auto& w : waiting) EXPECT_EQ(w->Read().status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, g.pause);
  EXPECT_EQ(g.checks.load(), 8) << "each check ran after its pause";
}

TEST(Guard, ShutdownEndsAPauseUnanswered) {
  GuardedRoutes g;
  g.pause = 60s;
  Harness h(g.router);
  Conn c(h.port());
  c.Send(Get("/paused"));
  g.paused.wait(false);
  const auto st = h.server().Shutdown(std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(st.ok()) << "nothing was left in flight: " << (st.ok() ? "" : st.error().text());
  EXPECT_TRUE(c.ClosedWithin(10s));
  EXPECT_EQ(g.checks.load(), 0);
}

// An asynchronous guard keeps each verdict until the test gives it; "Basic
// slow" has it decided by blocking work handed to the server's workers, and
// "Basic boom" makes the start throw.
struct AsyncRoutes {
  AsyncRoutes() {
    (void)http::SetMode("test");
    http::Guard guard;
    guard.start = [this](const http::Request& head, const http::Offloader& offload, http::Verdict verdict) {
      const auto auth = head.Header("Authorization");
      if (auth == "Basic boom") throw std::runtime_error("boom");
      if (auth == "Basic slow") {
        return offload([verdict] {
          std::this_thread::sleep_for(10ms);
          verdict(std::nullopt);
        });
      }
      std::lock_guard lock(mu);
      held.push_back({std::string(auth.value_or("")), std::move(verdict)});
    };
    router.GET("/async", http::Guarded{guard, [](const http::Request&) { return http::Text(200, "in"); }});
    router.GET("/open", [](const http::Request&) { return http::Text(200, "open"); });
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }

  http::Router router;
  std::mutex mu;
  std::vector<std::pair<std::string, http::Verdict>> held;
};

TEST(Guard, AsynchronousVerdictsHoldNoWorker) {
  AsyncRoutes g;
  Harness h(g.router);
  // More waiting verdicts than the pool has workers (four).
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Conn>(h.port()));
    waiting.back()->Send("GET /async HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + std::to_string(i % 2) +
                         "\r\n\r\n");
  }
  while (g.Held() < 8) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Fetch(h.port(), "GET", "/open").body, "open");
  EXPECT_EQ(Fetch(h.port(), "GET", "/async", {{"Authorization", "Basic slow"}}).body, "in");
  for (auto& w : waiting) EXPECT_FALSE(w->Readable(0ms)) << "answered before its verdict";
  {
    // Given from other threads, each exactly once: the odd ones refused.
    std::lock_guard lock(g.mu);
    std::vector<std::thread> givers;
    for (auto& [auth, verdict] : g.held) {
      givers.emplace_back([&auth, &verdict] {
        if (auth == "Basic 1") return verdict(http::ErrorJson(401, "未授权"));
        verdict(std::nullopt);
      });
    }
    for (auto& t : givers) t.join();
    // Each verdict holds work on the server's executor: gone before the server is.
    g.held.clear();
  }
  for (int i = 0; i < 8; ++i) {
    Reply r = waiting[i]->Read();
    EXPECT_EQ(r.status, i % 2 == 0 ? 200 : 401) << i;
    if (i % 2 == 1) {
      EXPECT_TRUE(waiting[i]->ClosedWithin(10s)) << "a refusal ends the connection";
    }
  }

  auto boom = Fetch(h.port(), "GET", "/async", {{"Authorization", "Basic boom"}});
  EXPECT_EQ(boom.status, 500) << "a start that throws refuses";
}

TEST(Guard, ARouterServedAsAPlainHandlerWaitsForAnAsynchronousVerdict) {
  AsyncRoutes g;
  Harness h([&g](http::Request& r) { return g.router.Serve(r); });
  EXPECT_EQ(Fetch(h.port(), "GET", "/async", {{"Authorization", "Basic slow"}}).body, "in");
  std::thread giver([&g] {
    while (g.Held() < 1) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(g.mu);
    g.held[0].second(http::ErrorJson(401, "未授权"));
  });
  EXPECT_EQ(Fetch(h.port(), "GET", "/async").status, 401);
  giver.join();
}

}  // namespace
