// The router and the server over real connections on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "harness.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using httptest::Conn;
using httptest::Fetch;
using httptest::Harness;
using httptest::Reply;
using namespace std::chrono_literals;

// The handler keeps its own copy of the name, so it can outlive the argument. Its answer is the
// name followed by each path parameter in the order of r.params, so one string comparison shows
// both which route ran and what it captured: "get" with id 42 gives "get id=42".
http::Handler Echo(std::string name) {
  return [name](const http::Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    return http::Text(200, out);
  };
}

// The API's table, with handlers that say which route ran.
void AddApiRoutes(http::Router& r) {
  r.GET("/health", Echo("health"));
  r.GET("/api/v1/users", Echo("list"));
  r.POST("/api/v1/users", Echo("create"));
  r.GET("/api/v1/users/:id", Echo("get"));
  r.PUT("/api/v1/users/:id", Echo("update"));
  r.DELETE("/api/v1/users/:id", Echo("delete"));
  r.GET("/api/v1/nodes", Echo("nodes"));
  r.POST("/api/v1/nodes/:id/refresh-ip", Echo("refresh"));
  r.GET("/assets/*filepath", Echo("asset"));
}

// gtest builds a new fixture object for each test, so a route or fallback that one test adds to
// router_ is not seen by the others. Routes are added in SetUp, before a test body hands the
// router to its Harness.
class RouterOverHttp : public ::testing::Test {
 protected:
  void SetUp() override { AddApiRoutes(router_); }
  struct QuietMode {
    QuietMode() { (void)http::SetMode("test"); }
  } quiet_;  // before router_: routers print their table in debug mode
  http::Router router_;
};

// Matching works on the decoded path: %34%32 is captured as 42 and us%65rs finds the static
// segment "users". An encoded slash decodes to a real one, so a%2Fb becomes two segments and fits
// no route. Letter case counts, a known path with an unregistered method gets 404 rather than 405,
// and the catch-all keeps its leading slash, so /assets/js/app.js yields filepath=/js/app.js.
TEST_F(RouterOverHttp, DispatchTable) {
  Harness h(router_);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/api/v1/users", 200, "list"},
      {"POST", "/api/v1/users", 200, "create"},
      {"GET", "/api/v1/users/42", 200, "get id=42"},
      {"GET", "/api/v1/users/%34%32", 200, "get id=42"},
      {"GET", "/api/v1/us%65rs", 200, "list"},
      {"GET", "/api/v1/users/a%2Fb", 404, "404 page not found"},
      {"PUT", "/api/v1/users/007", 200, "update id=007"},
      {"DELETE", "/api/v1/users/x", 200, "delete id=x"},
      {"POST", "/api/v1/nodes/abc/refresh-ip", 200, "refresh id=abc"},
      {"GET", "/assets/js/app.js", 200, "asset filepath=/js/app.js"},
      {"GET", "/assets/", 200, "asset filepath=/"},
      {"GET", "/api/v1/users?page=2", 200, "list"},
      {"PATCH", "/api/v1/users/1", 404, "404 page not found"},
      {"OPTIONS", "/api/v1/nodes", 404, "404 page not found"},
      {"GET", "/api/v1/users/1/extra", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"GET", "/API/v1/users", 404, "404 page not found"},
      {"PUT", "/api/v1/users/", 404, "404 page not found"},  // PUT has no /api/v1/users to redirect to
  };
  for (const auto& c : cases) {
    Reply r = Fetch(h.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    }
  }
  // HEAD is not served by the GET route of the same path, so it ends in the 404 answer. The 18 is
  // the length of "404 page not found", announced although no body follows.
  Reply head = Fetch(h.port(), "HEAD", "/api/v1/users");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "18") << "HEAD gets the headers of the 404 answer";
}

// A path that misses only by its trailing slash is redirected to the registered form, whether that
// means dropping the slash or, for /assets, adding it. GET gets 301 and the other methods 307,
// which obliges the client to repeat the method and body. The query and the original escapes such
// as n%201 survive into Location.
TEST_F(RouterOverHttp, TrailingSlashRedirects) {
  Harness h(router_);
  // The prefix goes through two steps: "/a b/../c.d//e" is first cleaned to "/c.d/e", then loses
  // its dot and becomes "/cd/e". A trailing slash is dropped before joining, so "/gw/" and "/gw"
  // give the same kind of target, and a bare "/" adds nothing instead of producing
  // "//api/v1/users".
  struct Case {
    std::string method, target, prefix;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/api/v1/users/", "", 301, "/api/v1/users"},
      {"POST", "/api/v1/users/", "", 307, "/api/v1/users"},
      {"GET", "/api/v1/users/?page=2&page_size=5", "", 301, "/api/v1/users?page=2&page_size=5"},
      {"GET", "/health/", "", 301, "/health"},
      {"DELETE", "/api/v1/users/5/", "", 307, "/api/v1/users/5"},
      {"POST", "/api/v1/nodes/n%201/refresh-ip/", "", 307, "/api/v1/nodes/n%201/refresh-ip"},
      {"GET", "/assets", "", 301, "/assets/"},
      {"GET", "/api/v1/users/", "/gateway", 301, "/gateway/api/v1/users"},
      {"GET", "/api/v1/users/?a=1", "/gw/", 301, "/gw/api/v1/users?a=1"},
      {"POST", "/api/v1/users/", "/gw", 307, "/gw/api/v1/users"},
      // The header is cleaned as a path, then stripped to letters, digits, '/' and '-'.
      {"GET", "/api/v1/users/", "/a b/../c.d//e", 301, "/cd/e/api/v1/users"},
      {"GET", "/api/v1/users/", "//evil.example", 301, "/evilexample/api/v1/users"},
      {"GET", "/api/v1/users/", "/x?y#z<script>", 301, "/xyzscript/api/v1/users"},
      // Nothing usable left: never a target starting with "//" (another host to a browser).
      {"GET", "/api/v1/users/", "/", 301, "/api/v1/users"},
      {"GET", "/api/v1/users/", "...", 301, "/api/v1/users"},
      {"GET", "/api/v1/users/", "relative", 301, "relative/api/v1/users"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A row with an empty prefix sends no X-Forwarded-Prefix header at all, which is a different
    // case from a header whose value is stripped to nothing, such as "...".
    if (!c.prefix.empty()) headers.emplace_back("X-Forwarded-Prefix", c.prefix);
    Reply r = Fetch(h.port(), c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " prefix " << c.prefix;
    EXPECT_EQ(r.Header("Location"), c.location) << c.method << " " << c.target << " prefix " << c.prefix;
  }
}

// The fallback takes requests that fit no route, including those whose path exists under another
// method only: GET on the POST-only install route and PATCH on a user both reach it. A path that
// needs just its slash corrected must still be redirected, or a catch-all page would answer a
// misspelt API call with 200.
TEST_F(RouterOverHttp, RedirectComesBeforeTheFallback) {
  router_.POST("/api/v1/install", Echo("install"));
  router_.SetFallback(
      [](const http::Request& r) { return http::Text(200, "index for " + r.method + " " + r.path); });
  Harness h(router_);
  EXPECT_EQ(Fetch(h.port(), "GET", "/users/list").body, "index for GET /users/list");
  EXPECT_EQ(Fetch(h.port(), "GET", "/api/v1/install").body, "index for GET /api/v1/install");
  EXPECT_EQ(Fetch(h.port(), "PATCH", "/api/v1/users/1").body, "index for PATCH /api/v1/users/1");
  Reply r = Fetch(h.port(), "POST", "/api/v1/users/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("Location"), "/api/v1/users");
}

// This test needs a curl binary on the machine. The URLs stand in single quotes so that the shell
// leaves '?' and '&' alone. The second call has no -L: it reports the 307 and the absolute URL
// curl would go to next, without going there.
TEST_F(RouterOverHttp, CurlFollowsRedirectsAndKeepsTheQuery) {
  Harness h(router_);
  std::string base = "http://127.0.0.1:" + std::to_string(h.port());
  EXPECT_EQ(httptest::Run("curl -s -L '" + base + "/api/v1/users/?page=3'"), "list");
  EXPECT_EQ(httptest::Run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -X POST -d x '" + base +
                          "/api/v1/users/?a=b'"),
            "307 " + base + "/api/v1/users?a=b");
}

// The first of two values for a key wins, so a is 1, and both %20 and '+' decode to a space, so b
// is "x y z". A key without '=' is present with an empty value, which is why nothing, not
// "<absent>", stands between the third pair of bars. A malformed escape in the query is tolerated,
// while one in the path makes the request a 400. Header names match in any case, and target stays
// exactly as sent.
TEST(Request, QueryHeadersAndBody) {
  ASSERT_TRUE(http::SetMode("test").ok());
  http::Router router;
  router.POST("/echo", [](const http::Request& r) {
    return http::Text(
        200, std::string(r.Query("a").value_or("-")) + "|" + std::string(r.Query("b").value_or("-")) + "|" +
                 std::string(r.Query("c").value_or("<absent>")) + "|" +
                 std::string(r.Header("x-custom").value_or("-")) + "|" + r.body + "|" + r.target);
  });
  Harness h(router);
  Reply r = Fetch(h.port(), "POST", "/echo?a=1&a=2&b=x%20y+z&bad=%zz&c", {{"X-CUSTOM", "v"}}, "payload");
  EXPECT_EQ(r.body, "1|x y z||v|payload|/echo?a=1&a=2&b=x%20y+z&bad=%zz&c");
  EXPECT_EQ(Fetch(h.port(), "GET", "/bad%zzpath").status, 400);
}

TEST(Answers, JsonHelpers) {
  EXPECT_EQ(http::ErrorJson(400, "无效的 ID").body, R"({"error":"无效的 ID"})");
  EXPECT_EQ(http::Message(200, "a<b").body, R"({"message":"a\u003cb"})");
  auto j = http::Json(201, R"({"id":1})");
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(http::Text(200, "x", "text/csv").content_type, "text/csv");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> n{0};
  Harness h([&n](http::Request&) { return http::Text(200, std::to_string(++n)); });
  Conn c(h.port());
  // Both requests leave in one write, so the second is already waiting while the first is handled.
  // The counter in the bodies shows that they are answered in order and that neither is lost from
  // the read buffer.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body, "1");
  EXPECT_EQ(c.Read().body, "2");
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Reply last = c.Read();
  EXPECT_EQ(last.body, "3");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST(Server, HeadAnswersHeadersOnly) {
  Harness h([](http::Request&) { return http::Text(200, "abc"); });
  Conn c(h.port());
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument tells the reader to expect no body despite the Content-Length of 3. Were "abc"
  // sent anyway, it would be taken for the start of the next reply, which is why a GET is
  // pipelined behind the HEAD.
  Reply head = c.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), "3");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.Read().body, "abc") << "no stray body bytes after the HEAD answer";
}

// A CR or LF in a name or a value would let a handler's data start a header of its own. The whole
// field is left out rather than trimmed, and the rest of the answer goes out as usual.
TEST(Server, HeaderFieldsWithLineBreaksAreDropped) {
  Harness h([](http::Request&) {
    http::Response r = http::Text(200, "x");
    r.headers = {{"X-Ok", "1"}, {"X-Bad", "a\r\nInjected: 1"}, {"X-Bad\nName", "v"}};
    return r;
  });
  Reply r = Fetch(h.port(), "GET", "/");
  EXPECT_EQ(r.Header("X-Ok"), "1");
  EXPECT_FALSE(r.HasHeader("X-Bad"));
  EXPECT_FALSE(r.HasHeader("Injected"));
  EXPECT_EQ(r.body, "x");
}

// Two connections are in different states when the shutdown begins: one idle after its answer, one
// with its request inside the handler. The promise can be set only once, so just one request may
// go to /slow.
TEST(Server, GracefulShutdown) {
  std::promise<void> started;
  Harness h([&started](http::Request& r) {
    if (r.path == "/slow") {
      started.set_value();
      std::this_thread::sleep_for(1s);
    }
    return http::Text(200, "done " + r.path);
  });
  Conn idle(h.port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.Read().body, "done /quick");

  Conn busy(h.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  // Shutdown waits for the running request, so it gets its own thread while the test watches the
  // connections. The handler sleeps 1 s against a deadline of 5 s, which leaves room for a clean
  // finish.
  auto shutdown = std::async(std::launch::async,
                             [&h] { return h.server().Shutdown(std::chrono::steady_clock::now() + 5s); });

  EXPECT_TRUE(idle.PeerClosed()) << "an idle keep-alive connection is closed";
  // New connections are refused once the listener is closed.
  bool refused = false;
  // The listener closes at some point after Shutdown has been called, so early attempts may still
  // connect; each such connection is dropped at the end of its round. A refused connect shows up
  // as an exception from Conn.
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      Conn late(h.port());
      std::this_thread::sleep_for(10ms);
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  Reply r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get().ok());
  // After a clean shutdown the server's run still ends with an error status, ErrServerClosed, so
  // callers must tell this expected end from a real failure.
  base::Status st = h.Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(http::ErrServerClosed));
}

// The deadline of 100 ms passes long before the handler's 1500 ms are over. Shutdown then reports
// failure and the client's connection is closed, though the handler itself cannot be interrupted
// and sleeps on in its worker.
TEST(Server, ShutdownDeadlineCutsOffLongRequests) {
  std::promise<void> started;
  Harness h([&started](http::Request&) {
    started.set_value();
    std::this_thread::sleep_for(1500ms);
    return http::Text(200, "late");
  });
  Conn busy(h.port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  base::Status st = h.server().Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(busy.PeerClosed());
}

// Nothing runs io here, so Shutdown has to succeed on a server that never started without waiting
// for work on the event loop, and with a deadline that is already reached. Start must then return
// at once instead of listening.
TEST(Server, ShutdownBeforeStartMakesStartReturnClosed) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  http::Server s(io, pool, "127.0.0.1:0", [](http::Request&) { return http::Text(200, ""); });
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now()).ok());
  base::Status st = s.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(http::ErrServerClosed));
}

TEST(Server, ThrowingHandlerAnswers500AndTheServerGoesOn) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> panics;
  http::ServerOptions opts;
  // The hook is called from the server's threads, hence the mutex around the list. The size check
  // at the end relies on the hook having run before the client gets its answer.
  opts.on_panic = [&](const std::string& what, const std::string& stack) {
    std::lock_guard lock(mu);
    panics.emplace_back(what, stack);
  };
  auto handler = [](http::Request& r) -> http::Response {
    if (r.path == "/boom") throw std::runtime_error("kaput");
    // A thrown int is no std::exception and carries no text, so it must be caught separately and
    // is reported as "unknown exception".
    if (r.path == "/boom2") throw 42;
    return http::Text(200, "fine");
  };
  Harness h(handler, opts);
  Conn c(h.port());
  c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply r = c.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"服务器内部错误"})");
  c.Send("GET /boom2 HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().status, 500);
  EXPECT_EQ(c.Read().body, "fine") << "the same connection goes on serving";
  std::lock_guard lock(mu);
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].first, "kaput");
  EXPECT_EQ(panics[1].first, "unknown exception");
  EXPECT_FALSE(panics[0].second.empty());
}

TEST(Server, InstallModeRecoveryAnswersAnEmptyBodyAndWritesToStderr) {
  http::ServerOptions opts;
  opts.recovery = http::Recovery::kEmptyBody;
  Harness h([](http::Request&) -> http::Response { throw std::runtime_error("install crash"); }, opts);
  // The capture redirects the stderr of the whole process, so it also takes what the server's
  // threads write. It has to start before the request and end after the reply.
  testing::internal::CaptureStderr();
  Reply r = Fetch(h.port(), "POST", "/api/v1/install", {}, "{}");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_NE(err.find("install crash"), std::string::npos) << err;
  EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 2) << "the notice carries a stack: " << err;
}

// Each block uses its own connection, since a refusal may end the one it came on. The 17 MiB body
// is only announced, never sent, so the 413 is decided from the header alone. The chunked body
// counts as 5 bytes because the handler sees "hello" without its framing.
TEST(Server, LimitsOnHeaderAndBody) {
  Harness h([](http::Request& r) { return http::Text(200, std::to_string(r.body.size())); });
  {
    Conn c(h.port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(17 * 1024 * 1024) + "\r\n\r\n");
    EXPECT_EQ(c.Read().status, 413);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    Conn c(h.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.Read().status, 431);
  }
  {
    Conn c(h.port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "5");
  }
  {
    Conn c(h.port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
    // Reading just that many leaves the final answer on the stream for Read.
    EXPECT_EQ(c.ReadRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("body");
    EXPECT_EQ(c.Read().body, "4");
  }
  {
    Conn c(h.port());
    c.Send("GARBAGE\r\n\r\n");
    EXPECT_EQ(c.Read().status, 400);
  }
}

// Port 0 lets the system choose a free port, which the harness then reports. The IPv6 parts need a
// loopback ::1 on the machine.
TEST(Server, ListenAddresses) {
  auto handler = [](http::Request&) { return http::Text(200, "hi"); };
  {
    Harness h(handler, {}, "0.0.0.0:0");
    EXPECT_EQ(Fetch(h.port(), "GET", "/").body, "hi") << "IPv4 client on the wildcard socket";
    Conn v6(h.port(), "::1");
    v6.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(v6.Read().body, "hi") << "IPv6 client on the same socket";
  }
  {
    Harness h(handler, {}, ":0");
    EXPECT_EQ(Fetch(h.port(), "GET", "/").body, "hi") << "an empty host is the wildcard too";
  }
  {
    Harness h(handler, {}, "[::1]:0");
    Conn v6(h.port(), "::1");
    v6.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(v6.Read().body, "hi");
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // In turn: an IPv6 address without brackets, a missing port, a port above 65535, a negative port
  // and an unclosed bracket. Start must return an error for each, and one other than
  // ErrServerClosed, or a bad setting would look like an ordinary shutdown.
  for (std::string bad : {"::1:0", "127.0.0.1", "127.0.0.1:99999", "127.0.0.1:-1", "[::1:0"}) {
    http::Server s(io, pool, bad, handler);
    base::Status st = s.Start();
    EXPECT_FALSE(st.ok()) << bad;
    if (!st.ok()) {
      EXPECT_FALSE(st.error().Is(http::ErrServerClosed)) << bad;
    }
  }
  // The harness holds its port for the rest of the test, so the second bind to it must fail. The
  // error has to name the address, so that whoever reads it knows which one is in use.
  Harness taken(handler);
  http::Server s(io, pool, "127.0.0.1:" + std::to_string(taken.port()), handler);
  base::Status st = s.Start();
  ASSERT_FALSE(st.ok()) << "the port is in use";
  EXPECT_NE(st.error().text().find("127.0.0.1:" + std::to_string(taken.port())), std::string::npos)
      << st.error().text();
}

// The mode is global to the process, so the test ends by setting "test" again to keep later
// routers from printing. Mode words are case-sensitive, and the error for "Release" must show the
// rejected word as well as the three accepted ones.
TEST(Mode, SetModeAndDebugListing) {
  EXPECT_TRUE(http::SetMode("release").ok());
  EXPECT_EQ(http::CurrentMode(), http::Mode::kRelease);
  base::Status bad = http::SetMode("Release");
  ASSERT_FALSE(bad.ok());
  for (const char* word : {"Release", "debug", "release", "test"}) {
    EXPECT_NE(bad.error().text().find(word), std::string::npos) << bad.error().text();
  }
  EXPECT_EQ(http::CurrentMode(), http::Mode::kRelease) << "a refused mode changes nothing";

  // Each router lives in an inner block, so it is built, filled and destroyed while stdout is
  // captured.
  testing::internal::CaptureStdout();
  {
    http::Router quiet;
    quiet.GET("/x", Echo("x"), "X");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_TRUE(http::SetMode("").ok());
  EXPECT_EQ(http::CurrentMode(), http::Mode::kDebug);
  testing::internal::CaptureStdout();
  {
    http::Router loud;
    loud.GET("/api/v1/users", Echo("x"), "ListUsers");
    loud.DELETE("/api/v1/users/:id", Echo("x"), "DeleteUser");
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("debug mode"), std::string::npos) << out;
  // The method column is eight characters wide: GET is followed by five spaces and DELETE by two,
  // so the paths line up.
  EXPECT_NE(out.find("[DEBUG] GET     /api/v1/users"), std::string::npos) << out;
  EXPECT_NE(out.find("--> ListUsers\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] DELETE  /api/v1/users/:id"), std::string::npos) << out;

  ASSERT_TRUE(http::SetMode("test").ok());
  EXPECT_EQ(http::CurrentMode(), http::Mode::kTest);
}

}  // namespace
