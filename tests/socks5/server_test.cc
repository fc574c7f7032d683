#include "socks5/socks5.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <cstdio>
#include <set>

#include "net.h"
#include "support.h"

namespace {

using nettest::Bytes;
using nettest::Hex;
using namespace std::chrono_literals;

const std::string kNoNode = "没有可用的节点";
// Version 5, reply code, reserved byte, address type 1 (IPv4), then four address bytes and two
// port bytes, ten in all. The bound address is all zeros in both replies, so success and failure
// differ in the second byte alone: 00 against 04.
const std::string kOkReply = "05 00 00 01 00 00 00 00 00 00";
const std::string kFailReply = "05 04 00 01 00 00 00 00 00 00";

// Threads of the io_context, to tell them from the worker pool.
struct ThreadSet {
  std::mutex mu;
  std::set<std::thread::id> ids;
  // Has to run on the thread being registered, before that thread enters io.run(); otherwise a
  // callback could run on an I/O thread that Has does not yet know, and a blocking call there
  // would go unnoticed.
  void Add() {
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  }
  bool Has(std::thread::id id) {
    std::lock_guard lock(mu);
    return ids.count(id) != 0;
  }
};

// Users "user"/"pass" (id 7) and ""/"" (id 8); "dbfail" makes the lookup fail
// as a database would. A password once checked is cached, so that the server's
// cache path is exercised; checks counts the slow ones.
class TestAuth : public socks5::Authenticator {
 public:
  explicit TestAuth(ThreadSet& io) : io_(io) {}
  // An unknown name is not an error: it yields a default Account whose known flag Check then looks
  // at. Only "dbfail" returns an Error, so the server can be seen to tell a wrong login from a
  // broken lookup. "off" carries a callback returning false, which refuses the user even though
  // the password matches.
  base::Result<socks5::Account> Find(const std::string& username) override {
    std::lock_guard lock(mu);
    ++finds;
    if (io_.Has(std::this_thread::get_id())) onIOThread = true;
    if (username == "dbfail") return base::Error::New("database is locked");
    socks5::Account a;
    if (username == "user") a = {true, 7, "pass", {}};
    if (username.empty()) a = {true, 8, "", {}};
    if (username == "off") a = {true, 9, "pass", [] { return false; }};
    return a;
  }
  // With `memory`, "user" is held in memory and answered on the I/O thread.
  std::optional<base::Result<socks5::Account>> FindNow(const std::string& username) override {
    std::lock_guard lock(mu);
    // An empty optional means "not held in memory", and the server then goes on to the blocking
    // Find. With memory left false that is the answer for all names, so most tests take the Find
    // route.
    if (!memory || username != "user") return std::nullopt;
    if (io_.Has(std::this_thread::get_id())) ++nowOnIOThread;
    return base::Result<socks5::Account>(socks5::Account{true, 7, "pass", {}});
  }
  // Records the credentials even when it answers false, which lets a test read the decoded user
  // names and passwords in login order from calls. A hit needs the cache switched on, the same
  // pair accepted earlier by Check, and the account's stored password still equal to the one
  // given.
  bool Cached(const std::string& username, const socks5::Account& a, const std::string& password) override {
    std::lock_guard lock(mu);
    calls.emplace_back(username, password);
    return cache && verified.count({username, password}) && a.passwordHash == password;
  }
  // An unknown account is counted in both checks and dummyChecks and then refused, which lets a
  // test prove that a missing user costs a check as well. Only a matching pair enters verified, so
  // a failed password is checked again on its next try.
  bool Check(const std::string& username, const socks5::Account& a, const std::string& password) override {
    std::lock_guard lock(mu);
    ++checks;
    if (io_.Has(std::this_thread::get_id())) onIOThread = true;
    if (!a.known) {
      ++dummyChecks;
      return false;
    }
    const bool ok = a.passwordHash == password;
    if (ok) verified.insert({username, password});
    return ok;
  }
  // Guards the records below, which server threads write while the test thread may be reading
  // them. Tests take it for their reads; the memory switch is set before Run, when no connection
  // can be using it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  std::set<std::pair<std::string, std::string>> verified;
  bool cache = true;
  bool memory = false;
  int checks = 0;
  int dummyChecks = 0;
  int finds = 0;
  int nowOnIOThread = 0;
  bool onIOThread = false;

 private:
  ThreadSet& io_;
};

class TestSelector : public socks5::BackendSelector {
 public:
  explicit TestSelector(ThreadSet& io) : io_(io) {}
  // Keeps the host, port and byte counts exactly as the server passed them, so a test can compare
  // them with the closing log line and with the text the selector handed out.
  void ReleaseBackend(const std::string& host, int64_t port, int64_t bytesIn, int64_t bytesOut) override {
    std::lock_guard lock(mu);
    releases.push_back({host, port, bytesIn, bytesOut});
    if (io_.Has(std::this_thread::get_id())) releasedOnIOThread = true;
    cv.notify_all();
  }
  // With `memory`, the choice SelectBackend would make, answered on the I/O thread.
  std::optional<base::Result<socks5::Choice>> SelectBackendForNow(
      const socks5::Client&, const std::string&, int64_t, const std::vector<std::string>& exclude) override {
    std::lock_guard lock(mu);
    // Returns before anything is recorded, and the in-memory path records no target either. An
    // empty targets list therefore proves that SelectBackend was not called.
    if (!memory) return std::nullopt;
    if (io_.Has(std::this_thread::get_id())) ++nowOnIOThread;
    for (const auto& n : nodes) {
      if (std::find(exclude.begin(), exclude.end(), n.nodeID) == exclude.end())
        return base::Result<socks5::Choice>(socks5::Choice{n, {}});
    }
    return base::Result<socks5::Choice>(base::Error::New(kNoNode));
  }
  // The first node of the list that is not excluded.
  base::Result<socks5::Backend> SelectBackend(std::stop_token, const std::string& targetHost,
                                              int64_t targetPort, const std::vector<std::string>& services,
                                              const std::vector<std::string>& exclude) override {
    // The arguments are stored before a node is looked for, so a choice that ends in kNoNode
    // leaves its target and exclusions behind too. One entry is added to excludes per call, which
    // makes its size the number of choices asked for.
    std::lock_guard lock(mu);
    targets.emplace_back(targetHost, targetPort);
    excludes.push_back(exclude);
    servicesSeen = services.size();
    if (io_.Has(std::this_thread::get_id())) onIOThread = true;
    for (const auto& n : nodes) {
      if (std::find(exclude.begin(), exclude.end(), n.nodeID) == exclude.end()) return n;
    }
    return base::Error::New(kNoNode);
  }
  // One node "n1" at h:p; an empty host: no node.
  void Route(std::string h, int64_t p) {
    std::lock_guard lock(mu);
    // The list is replaced, not extended: after Route("", 0) it is empty and the next choice fails
    // with kNoNode. A connection that has already been given its node is not affected.
    nodes.clear();
    if (!h.empty()) nodes.push_back({"n1", std::move(h), p});
  }
  void Nodes(std::vector<socks5::Backend> list) {
    std::lock_guard lock(mu);
    nodes = std::move(list);
  }

  struct Release {
    std::string host;
    int64_t port, bytesIn, bytesOut;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<socks5::Backend> nodes;  // in order of preference
  std::vector<std::pair<std::string, int64_t>> targets;
  std::vector<std::vector<std::string>> excludes;  // per call
  std::vector<Release> releases;
  size_t servicesSeen = 0;
  bool memory = false;
  int nowOnIOThread = 0;
  bool onIOThread = false;
  bool releasedOnIOThread = false;

 private:
  ThreadSet& io_;
};

// Polls on the caller's thread every 5 ms. The condition is tried once more after the limit, so
// one that came true during the last sleep still counts, and a limit of zero still tests it once.
// The predicate must not need a lock that the caller holds.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class Socks5Test : public ::testing::Test {
 protected:
  // The order matters. Stop needs the I/O threads alive to end the accept loop and let connections
  // drain. Dropping the work guard and stopping the context then lets io.run() return, so the
  // threads can be joined. The pool is joined last, when no I/O thread is left to hand it work. A
  // std::thread destroyed while joinable would terminate the process.
  void TearDown() override {
    Stop();
    work.reset();
    io.stop();
    for (auto& t : ioThreads) t.join();
    pool.join();
  }

  // Nodes that forward the client's bytes as they come: what every test of the
  // exchange, the request and the relay below assumes.
  static socks5::UpstreamOptions Raw() {
    socks5::UpstreamOptions o;
    o.protocol = upstream::Protocol::kRaw;
    return o;
  }

  // Start blocks until it is stopped or fails, so it gets its own thread. Port 0 lets the kernel
  // pick a free port, and a non-zero local_port() is the sign that the listener is open. The wait
  // also ends when Start has returned an error, so a failed bind is reported at once with its text
  // instead of after ten seconds.
  void Run(int64_t maxConnections = 100, int64_t timeoutSeconds = 10, std::string host = "127.0.0.1",
           socks5::UpstreamOptions up = Raw()) {
    server = socks5::NewServer(host, 0, maxConnections, timeoutSeconds, auth, selector, logger, io, pool, up);
    // The throttle goes in between construction and Start, so the first client already meets it. A
    // test that wants one has to assign the member before calling Run.
    if (throttle) server->SetLoginThrottle(throttle);
    starter = std::thread([this] { result = server->Start(stop.get_token()); });
    ASSERT_TRUE(WaitFor([&] { return server->local_port() != 0 || finished(); })) << "listener never opened";
    ASSERT_NE(server->local_port(), 0) << result.error().text();
    port = server->local_port();
  }
  // Start's return shows as an error even after an ordinary stop, which gives ErrCanceled. A
  // result that is not ok therefore means that it has returned, and an ok one that it is still
  // running.
  bool finished() { return !result.ok(); }
  // May be called again after a test has stopped or joined by itself: a second stop request does
  // nothing and the joinable test skips a finished thread. Accepted connections can outlive the
  // accept loop, hence the wait for the counter before the server or its helpers go away.
  void Stop() {
    stop.request_stop();
    if (starter.joinable()) starter.join();
    if (server) WaitFor([&] { return server->connections() == 0; });
  }

  int Connect(const std::string& ip = "127.0.0.1") { return nettest::Dial(ip, port); }

  // Greeting and user check with user/pass; the open connection.
  int Login(const std::string& ip = "127.0.0.1") {
    // Greeting and credentials go out in one write without waiting for the method answer. 05 01 02
    // offers one method, user/password; 01 04 "user" 04 "pass" holds the two length-prefixed
    // strings. The four bytes read back are two answers joined: 05 02 picks the method, 01 00
    // accepts the login.
    int fd = Connect(ip);
    EXPECT_GE(fd, 0);
    nettest::SendAll(fd, Bytes("05 01 02") + Bytes("01 04") + "user" + Bytes("04") + "pass");
    EXPECT_EQ(Hex(nettest::ReadN(fd, 4)), "05 02 01 00");
    return fd;
  }

  // A relay to backend port bport: logged in, requested, success reply read.
  int Open(uint16_t bport, const std::string& extra = "") {
    selector->Route("127.0.0.1", bport);
    int fd = Login();
    nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50") + extra);
    EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply);
    return fd;
  }

  std::vector<boost::json::object> Logs(const std::string& msg) { return sink->Entries(msg); }
  bool WaitLog(const std::string& msg, size_t n = 1) {
    return WaitFor([&] { return sink->Entries(msg).size() >= n; });
  }
  static std::string Str(const boost::json::object& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || !it->value().is_string() ? std::string("<none>")
                                                     : std::string(it->value().as_string());
  }

  // Declared ahead of auth and selector, which keep a reference to it, and of ioThreads, whose
  // initialiser starts threads that write to it. Members are built in declaration order, so moving
  // it down would hand out an object not yet constructed.
  ThreadSet ioIDs;
  std::shared_ptr<qvtest::CaptureSink> sink = std::make_shared<qvtest::CaptureSink>();
  std::shared_ptr<base::Logger> logger = std::make_shared<base::Logger>(sink);
  std::shared_ptr<TestAuth> auth = std::make_shared<TestAuth>(ioIDs);
  std::shared_ptr<TestSelector> selector = std::make_shared<TestSelector>(ioIDs);
  std::shared_ptr<auth::LoginThrottle> throttle;  // set before Run: failed logins are throttled
  // Declared before the io_context: coroutines still pending when it is destroyed
  // give their permits back to the server.
  std::unique_ptr<socks5::Server> server;
  boost::asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do. The threads below start before any
  // server exists, and without the guard they would find no work and end at once. For the same
  // reason it has to be declared before them.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  // The threads start during the fixture's construction and use ioIDs, io and the work guard, so
  // all three must stand above this member. Three threads let handlers of different connections
  // really run in parallel.
  std::vector<std::thread> ioThreads = [this] {
    std::vector<std::thread> v;
    for (int i = 0; i < 3; ++i) {
      v.emplace_back([this] {
        ioIDs.Add();
        io.run();
      });
    }
    return v;
  }();
  boost::asio::thread_pool pool{2};
  std::stop_source stop;
  std::thread starter;
  base::Status result;
  uint16_t port = 0;
};

// Method 02 is picked wherever it stands in the offered list. An empty list and a list with only
// method 00 both get 05 FF and a close, while a version 4 greeting is closed without a byte.
TEST_F(Socks5Test, MethodChoice) {
  Run();
  struct Case {
    const char* greeting;
    const char* answer;
    bool closed;
  } cases[] = {
      {"05 01 02", "05 02", false},    {"05 03 00 01 02", "05 02", false},
      {"05 02 02 00", "05 02", false}, {"05 00", "05 FF", true},
      {"05 01 00", "05 FF", true},     {"04 01 00 50 7F 00 00 01 00", "", true},  // SOCKS4: no answer at all
  };
  for (const auto& c : cases) {
    int fd = Connect();
    nettest::SendAll(fd, Bytes(c.greeting));
    // The version 4 case expects an empty answer, so zero bytes are read here and the AtEnd below
    // does the proof: a stray reply byte would arrive in place of the end of stream.
    EXPECT_EQ(Hex(nettest::ReadN(fd, std::string(c.answer).empty() ? 0 : 2)), c.answer) << c.greeting;
    if (c.closed) {
      EXPECT_TRUE(nettest::AtEnd(fd)) << c.greeting;
    }
    close(fd);
  }
  ASSERT_TRUE(WaitLog("握手失败", 3));
  std::multiset<std::string> errors;
  for (const auto& e : Logs("握手失败")) errors.insert(Str(e, "error"));
  EXPECT_EQ(errors.count("no acceptable authentication method"), 2u);
  EXPECT_EQ(errors.count("unsupported SOCKS version"), 1u);
  for (const auto& e : Logs("握手失败")) {
    EXPECT_EQ(Str(e, "level"), "warn");
    EXPECT_FALSE(e.contains("stacktrace"));
    EXPECT_EQ(Str(e, "client").rfind("127.0.0.1:", 0), 0u) << Str(e, "client");
  }
}

// Covers how the credentials are decoded. The version byte of the login message may be 05 as well
// as 01, and zero lengths give an empty name and password, which is a valid user here. The clients
// run one after another, so calls[i] belongs to cases[i].
TEST_F(Socks5Test, UserCheck) {
  Run();
  struct Case {
    std::string subneg;
    const char* answer;
    std::pair<std::string, std::string> seen;
  } cases[] = {
      {Bytes("01 04") + "user" + Bytes("04") + "pass", "05 02 01 00", {"user", "pass"}},
      {Bytes("05 04") + "user" + Bytes("04") + "pass", "05 02 01 00", {"user", "pass"}},  // VER not looked at
      {Bytes("01 00 00"), "05 02 01 00", {"", ""}},
      {Bytes("01 04") + "user" + Bytes("05") + "wrong", "05 02 01 01", {"user", "wrong"}},
  };
  for (const auto& c : cases) {
    int fd = Connect();
    nettest::SendAll(fd, Bytes("05 01 02") + c.subneg);
    EXPECT_EQ(Hex(nettest::ReadN(fd, 4)), c.answer);
    close(fd);
  }
  ASSERT_TRUE(WaitLog("握手失败", 1));
  WaitFor([&] { return server->connections() == 0; });
  {
    std::lock_guard lock(auth->mu);
    ASSERT_EQ(auth->calls.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(auth->calls[i], cases[i].seen);
    EXPECT_FALSE(auth->onIOThread) << "Find and Check block and must run on a pool";
  }
  // Three of the four clients log in and then leave without a request. That must not count as a
  // failed handshake, so exactly one entry is expected, from the wrong password.
  auto failed = Logs("握手失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Str(failed[0], "error"), "authentication failed");
}

// One user/password exchange on a fresh connection; the two-byte answer.
std::string Subneg(int fd, const std::string& user, const std::string& pass) {
  // Each length is a single byte, so a name or password must stay within 255 characters or the
  // count would no longer match the text that follows.
  nettest::SendAll(fd, Bytes("05 01 02") + Bytes("01") + std::string(1, static_cast<char>(user.size())) +
                           user + std::string(1, static_cast<char>(pass.size())) + pass);
  const std::string got = Hex(nettest::ReadN(fd, 4));
  // Four bytes print as eleven characters, such as "05 02 01 01", and the last five are the login
  // answer "01 01". A connection that closes early gives a shorter text, which does not match an
  // expected login answer.
  return got.size() >= 5 ? got.substr(got.size() - 5) : got;
}

// All refusals look the same to the client, 01 01, whatever their cause; the difference lies in
// the calls made and in the log. The cases share one authenticator and depend on their order: the
// second login hits the cache only because the first one filled it.
TEST_F(Socks5Test, LoginStepsCacheDummyCheckAndDatabaseFaults) {
  Run();
  struct Case {
    std::string user, pass, answer;
  } cases[] = {
      {"user", "pass", "01 00"},    // checked
      {"user", "pass", "01 00"},    // cached: no second check
      {"ghost", "pass", "01 01"},   // unknown: a check against the dummy all the same
      {"user", "nope", "01 01"},    // a failure always runs the check
      {"off", "pass", "01 01"},     // right password, refused by the user's state
      {"dbfail", "pass", "01 01"},  // the database failed: refused, logged as a fault
  };
  for (const auto& c : cases) {
    int fd = Connect();
    EXPECT_EQ(Subneg(fd, c.user, c.pass), c.answer) << c.user << "/" << c.pass;
    close(fd);
  }
  ASSERT_TRUE(WaitLog("握手失败", 3));
  ASSERT_TRUE(WaitLog("数据库不可用"));
  WaitFor([&] { return server->connections() == 0; });
  {
    std::lock_guard lock(auth->mu);
    EXPECT_EQ(auth->checks, 4) << "user/pass once, ghost, user/nope, off";
    EXPECT_EQ(auth->dummyChecks, 1);
    EXPECT_FALSE(auth->onIOThread);
  }
  std::multiset<std::string> refused;
  for (const auto& e : Logs("握手失败")) {
    refused.insert(Str(e, "username"));
    EXPECT_EQ(Str(e, "level"), "warn");
    EXPECT_EQ(Str(e, "error"), "authentication failed");
    EXPECT_EQ(Str(e, "client").rfind("127.0.0.1:", 0), 0u);
    EXPECT_FALSE(e.contains("stacktrace")) << "a client's mistake is no fault of the service";
  }
  // "user" appears once, for the password "nope", since its two other logins succeeded. "dbfail"
  // must be absent: a lookup that broke is logged as a database fault at level error, not as a
  // client's failed handshake.
  EXPECT_EQ(refused, (std::multiset<std::string>{"ghost", "off", "user"}));
  auto fault = Logs("数据库不可用");
  ASSERT_EQ(fault.size(), 1u);
  EXPECT_EQ(Str(fault[0], "level"), "error");
  EXPECT_EQ(Str(fault[0], "error"), "database is locked");
  EXPECT_EQ(Str(fault[0], "username"), "dbfail");
  EXPECT_EQ(Str(fault[0], "client").rfind("127.0.0.1:", 0), 0u);
}

TEST_F(Socks5Test, RepeatedFailuresFromOneAddressWaitAndAGoneClientCostsNoCheck) {
  // The delay and its maximum are equal, so the pause stays at 400 ms however many failures pile
  // up. Failures one to five are answered without a time check, the sixth must take at least the
  // pause, and after a success a single new failure must again be answered faster than that.
  auth::ThrottleOptions o;
  o.limit = 5;
  o.delay = 400ms;
  o.max_delay = 400ms;
  throttle = std::make_shared<auth::LoginThrottle>(o);
  Run();
  for (int i = 0; i < 5; ++i) {
    int fd = Connect();
    EXPECT_EQ(Subneg(fd, "user", "wrong"), "01 01");
    close(fd);
  }
  {
    const auto began = std::chrono::steady_clock::now();
    int fd = Connect();
    EXPECT_EQ(Subneg(fd, "user", "wrong"), "01 01");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms) << "the sixth failure waits the pause";
    close(fd);
  }
  // A client that sends its password and leaves during the pause is dropped
  // without a lookup or a check.
  WaitFor([&] { return server->connections() == 0; });
  int before = 0;
  {
    std::lock_guard lock(auth->mu);
    before = auth->checks;
  }
  {
    int fd = Connect();
    nettest::SendAll(fd, Bytes("05 01 02 01 04") + "user" + Bytes("05") + "wrong");
    EXPECT_EQ(Hex(nettest::ReadN(fd, 2)), "05 02");
    close(fd);
  }
  // Seven lines are due: five quick failures, the paused sixth and the client that left. The last
  // one ends with "EOF" instead of "authentication failed", which shows that it never got as far
  // as the password check.
  ASSERT_TRUE(WaitLog("握手失败", 7));
  WaitFor([&] { return server->connections() == 0; });
  {
    std::lock_guard lock(auth->mu);
    EXPECT_EQ(auth->checks, before);
  }
  EXPECT_EQ(Str(Logs("握手失败").back(), "error"), "EOF");
  // The right password still gets in (after its pause) and resets the address.
  {
    int fd = Connect();
    EXPECT_EQ(Subneg(fd, "user", "pass"), "01 00");
    close(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  int fd = Connect();
  EXPECT_EQ(Subneg(fd, "user", "wrong"), "01 01");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms);
  close(fd);
}

// A throttled client that sends its login and closes at once is let go when it
// closes, not when its pause is over: a flood of such clients holds no permits.
TEST_F(Socks5Test, AClientThatLeavesDuringItsPauseIsFreedAtOnce) {
  // With a limit of 1 the first wrong password is enough to make later logins from this address
  // wait. The 30 s connection timeout is longer than the 10 s pause, so a connection that ends
  // early was freed by the client's leaving and not by its deadline.
  auth::ThrottleOptions o;
  o.limit = 1;
  o.delay = 10s;
  o.max_delay = 10s;
  throttle = std::make_shared<auth::LoginThrottle>(o);
  Run(/*maxConnections=*/1, /*timeoutSeconds=*/30);
  {
    int fd = Connect();
    EXPECT_EQ(Subneg(fd, "user", "wrong"), "01 01");
    close(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return server->connections() == 0; }));
  const auto began = std::chrono::steady_clock::now();
  // Three pauses served in full would take 30 s, against the bound of 8 s below. Reading 05 02
  // before closing makes sure that the server has taken up the connection and the greeting, so the
  // client does not leave before its login is under way.
  for (int i = 0; i < 3; ++i) {
    int fd = Connect();
    nettest::SendAll(fd, Bytes("05 01 02 01 04") + "user" + Bytes("05") + "wrong");
    EXPECT_EQ(Hex(nettest::ReadN(fd, 2)), "05 02");
    close(fd);
    // With one permit, the next client needs this one's back.
    EXPECT_TRUE(WaitFor([&] { return server->connections() == 0; }, 5s)) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "each waited out its 10 s pause";
  // One that stays is still paused.
  int fd = Connect();
  // The receive timeout of 2 s is far below the 10 s pause, so an empty read means that no answer
  // has come yet. Without it the read would sit through the pause.
  nettest::SetRecvTimeout(fd, 2s);
  nettest::SendAll(fd, Bytes("05 01 02 01 04") + "user" + Bytes("05") + "wrong");
  EXPECT_EQ(Hex(nettest::ReadN(fd, 2)), "05 02");
  EXPECT_EQ(nettest::ReadN(fd, 2), "") << "answered before its pause was over";
  close(fd);
}

// An end of stream before the first byte is logged as "EOF", one inside a message as "unexpected
// EOF". For example, 05 02 02 announces two methods and delivers one. The write side alone is shut
// down, so ReadAll can wait for the server to close before the next client starts.
TEST_F(Socks5Test, ReadErrorsOfTheExchange) {
  Run(100, 1);
  struct Case {
    std::string sent;
    const char* want;  // substring of the logged error
  } cases[] = {
      {"", "EOF"},
      {Bytes("05"), "unexpected EOF"},
      {Bytes("05 02 02"), "unexpected EOF"},
      {Bytes("05 01 02 01 04") + "us", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    int fd = Connect();
    nettest::SendAll(fd, c.sent);
    shutdown(fd, SHUT_WR);
    nettest::ReadAll(fd);
    close(fd);
  }
  ASSERT_TRUE(WaitLog("握手失败", 4));
  std::multiset<std::string> errors;
  for (const auto& e : Logs("握手失败")) errors.insert(Str(e, "error"));
  EXPECT_EQ(errors.count("EOF"), 1u);
  EXPECT_EQ(errors.count("unexpected EOF"), 3u);
}

TEST_F(Socks5Test, SilentClientIsClosedAtTheDeadline) {
  Run(100, 1);
  int silent = Connect();
  int stalled = Connect();
  nettest::SendAll(stalled, Bytes("05 01 02 01 04") + "us");  // stops inside the user name
  // The kernel chose the client's port, so it is read from the socket while that is still open.
  // The log must name this very address, which ties one of the two time-out lines to the silent
  // client.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(silent, reinterpret_cast<sockaddr*>(&self), &len);
  EXPECT_TRUE(nettest::AtEnd(silent));
  EXPECT_EQ(Hex(nettest::ReadN(stalled, 2)), "05 02");
  EXPECT_TRUE(nettest::AtEnd(stalled));
  close(silent);
  close(stalled);

  ASSERT_TRUE(WaitLog("握手失败", 2));
  std::set<std::string> clients;
  for (const auto& e : Logs("握手失败")) {
    EXPECT_NE(Str(e, "error").find("i/o timeout"), std::string::npos) << Str(e, "error");
    clients.insert(Str(e, "client"));
  }
  EXPECT_EQ(clients.count("127.0.0.1:" + std::to_string(ntohs(self.sin_port))), 1u);
}

// No node is configured, so all these requests end with kFailReply, yet the selector has recorded
// the decoded target by then. Ports are big-endian: 01 BB is 1 * 256 + 187 = 443. A name carries
// its length first, 0B for the eleven letters of example.com, and a length of 0 gives an empty
// host. An IPv4-mapped IPv6 address is turned into dotted form.
TEST_F(Socks5Test, RequestForms) {
  Run();
  struct Case {
    const char* request;
    std::string host;
    int64_t port;
  } cases[] = {
      {"05 01 00 01 C0 A8 01 01 00 50", "192.168.1.1", 80},
      {"05 01 FF 01 0A 00 00 01 01 BB", "10.0.0.1", 443},  // RSV is not looked at
      {"05 01 00 03 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D FF FF", "example.com", 65535},
      {"05 01 00 03 00 01 BB", "", 443},
      {"05 01 00 04 00 00 00 00 00 00 00 00 00 00 FF FF C0 A8 01 01 00 16", "192.168.1.1", 22},
      {"05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 00", "2001:db8::1", 0},
      {"05 01 00 04 20 01 0D B8 00 00 00 01 00 00 00 00 00 00 00 01 00 01", "2001:db8:0:1::1", 1},
  };
  for (const auto& c : cases) {
    int fd = Login();
    nettest::SendAll(fd, Bytes(c.request));
    EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kFailReply) << c.request;
    EXPECT_TRUE(nettest::AtEnd(fd));
    close(fd);
  }
  ASSERT_TRUE(WaitLog("选择节点失败", std::size(cases)));
  {
    std::lock_guard lock(selector->mu);
    ASSERT_EQ(selector->targets.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(selector->targets[i], std::pair(cases[i].host, cases[i].port)) << cases[i].request;
    }
    EXPECT_EQ(selector->servicesSeen, 0u);
    EXPECT_FALSE(selector->onIOThread) << "SelectBackend blocks and must run on the worker pool";
  }
  auto requests = Logs("连接请求");
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(Str(requests[0], "level"), "info");
  EXPECT_EQ(Str(requests[0], "username"), "user");
  // to_number converts from whichever integer kind the logger stored, whereas as_int64 would throw
  // on a value held as unsigned.
  EXPECT_EQ(requests[0].at("user_id").to_number<uint64_t>(), 7u);
  EXPECT_EQ(Str(requests[0], "target"), "192.168.1.1:80");
  EXPECT_EQ(Str(requests[3], "target"), ":443");
  EXPECT_EQ(Str(requests[5], "target"), "2001:db8::1:0") << "no brackets in the target text";
  for (const auto& e : Logs("选择节点失败")) EXPECT_EQ(Str(e, "error"), kNoNode);
}

// The login succeeds first, so the failure belongs to the request stage and has its own log
// message. Commands 02 and 03 and address type 05 are closed without a reply, unlike a well-formed
// request that finds no node, and the selector must not be asked at all.
TEST_F(Socks5Test, BadRequestsGetNoReply) {
  Run();
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {"04 01 00 01 7F 00 00 01 00 50", "unsupported SOCKS version"},
      {"05 02 00 01 7F 00 00 01 00 50", "unsupported command"},
      {"05 03 00 01 7F 00 00 01 00 50", "unsupported command"},
      {"05 01 00 05 7F 00 00 01 00 50", "unsupported address type"},
  };
  for (const auto& c : cases) {
    int fd = Login();
    nettest::SendAll(fd, Bytes(c.request));
    EXPECT_TRUE(nettest::AtEnd(fd)) << c.request;
    close(fd);
  }
  ASSERT_TRUE(WaitLog("读取请求失败", std::size(cases)));
  auto logged = Logs("读取请求失败");
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Str(logged[i], "error"), cases[i].error);
  std::lock_guard lock(selector->mu);
  EXPECT_TRUE(selector->targets.empty());
}

TEST_F(Socks5Test, RelayCountsDeliveredBytesAndKeepsEarlyBytes) {
  std::string firstBytes;
  std::mutex mu;
  nettest::Backend backend([&](int fd) {
    std::string got = nettest::ReadN(fd, 1000);
    {
      std::lock_guard lock(mu);
      firstBytes = got.substr(0, 5);
    }
    nettest::SendAll(fd, std::string(5000, 'b'));
  });
  Run();
  // The first bytes travel in the same segment as the request.
  int fd = Open(backend.port(), "HELLO" + std::string(995, 'a'));
  EXPECT_EQ(nettest::ReadAll(fd).size(), 5000u);
  close(fd);

  ASSERT_TRUE(WaitLog("连接结束"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(firstBytes, "HELLO");
  }
  auto done = Logs("连接结束")[0];
  EXPECT_EQ(Str(done, "username"), "user");
  // Directions are seen from the client: bytes_in is what the node sent to it, here 5000, and
  // bytes_out what it sent to the node, "HELLO" plus 995 more, 1000 in all. The early bytes count
  // although they arrived together with the request.
  EXPECT_EQ(done.at("bytes_in").as_int64(), 5000);
  EXPECT_EQ(done.at("bytes_out").as_int64(), 1000);
  std::lock_guard lock(selector->mu);
  // Nothing waits for the release separately: it is expected to have been made by the time the
  // closing log line appears, and with the same byte counts as that line.
  ASSERT_EQ(selector->releases.size(), 1u);
  EXPECT_EQ(selector->releases[0].host, "127.0.0.1");
  EXPECT_EQ(selector->releases[0].port, backend.port());
  EXPECT_EQ(selector->releases[0].bytesIn, 5000);
  EXPECT_EQ(selector->releases[0].bytesOut, 1000);
  EXPECT_TRUE(selector->releasedOnIOThread) << "the release only logs: no hop to the pool";
}

// A client that sends the whole exchange and its first data in one write,
// before any answer: what follows the request (more than the exchange reads
// ahead) reaches the node whole and in order, and counts as sent.
TEST_F(Socks5Test, AClientThatSendsEverythingAtOnce) {
  std::string payload;
  // The letters run through the alphabet instead of repeating one character, so bytes that are
  // swapped, doubled or lost between the part read ahead and the relayed part change the text and
  // not just its length.
  for (int i = 0; i < 3000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  std::string got;
  std::mutex mu;
  nettest::Backend backend([&](int fd) {
    std::string r = nettest::ReadN(fd, payload.size());
    {
      std::lock_guard lock(mu);
      got = r;
    }
    nettest::SendAll(fd, "ok");
  });
  Run();
  selector->Route("127.0.0.1", backend.port());
  int fd = Connect("127.0.0.1");
  ASSERT_GE(fd, 0);
  nettest::SendAll(fd, Bytes("05 01 02") + Bytes("01 04") + "user" + Bytes("04") + "pass" +
                           Bytes("05 01 00 01 7F 00 00 01 00 50") + payload);
  EXPECT_EQ(Hex(nettest::ReadN(fd, 4)), "05 02 01 00");
  EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply);
  EXPECT_EQ(nettest::ReadN(fd, 2), "ok");
  close(fd);
  ASSERT_TRUE(WaitLog("连接结束"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, payload);
  }
  EXPECT_EQ(Logs("连接结束")[0].at("bytes_out").as_int64(), 3000);
}

// What the authenticator and the selector hold in memory is answered on the
// connection's thread: the blocking calls are not made at all.
TEST_F(Socks5Test, AnswersFromMemoryStayOnTheIOThread) {
  nettest::Backend backend([](int fd) { nettest::SendAll(fd, nettest::ReadN(fd, 3)); });
  auth->memory = true;
  selector->memory = true;
  Run();
  for (int i = 0; i < 3; ++i) {
    int fd = Open(backend.port(), "abc");
    EXPECT_EQ(nettest::ReadN(fd, 3), "abc");
    close(fd);
  }
  ASSERT_TRUE(WaitLog("连接结束", 3));
  {
    std::lock_guard lock(auth->mu);
    EXPECT_EQ(auth->finds, 0);
    EXPECT_EQ(auth->nowOnIOThread, 3);
  }
  std::lock_guard lock(selector->mu);
  EXPECT_TRUE(selector->targets.empty()) << "SelectBackend was called";
  EXPECT_EQ(selector->nowOnIOThread, 3);
}

TEST_F(Socks5Test, HalfCloseReachesTheBackendAndTheAnswerStillArrives) {
  const std::string answer(300000, 'z');
  nettest::Backend backend([&](int fd) {
    std::string got = nettest::ReadAll(fd);  // ends only when the client's end reaches it
    nettest::SendAll(fd, "got " + std::to_string(got.size()) + ";" + answer);
  });
  Run();
  int fd = Open(backend.port(), "question");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(nettest::ReadAll(fd), "got 8;" + answer);
  close(fd);
  ASSERT_TRUE(WaitLog("连接结束"));
  // The node prepends "got 8;", six characters, to the 300000 of the answer, so 300006 bytes are
  // due. The 8 is the length of "question", which the node can know only once the client's
  // half-close has reached it.
  EXPECT_EQ(Logs("连接结束")[0].at("bytes_in").as_int64(), static_cast<int64_t>(answer.size() + 6));
  EXPECT_EQ(Logs("连接结束")[0].at("bytes_out").as_int64(), 8);
}

TEST_F(Socks5Test, IdleTimeOutEndsSilentRelaysButNotBusyOnes) {
  nettest::Backend backend(nettest::Echo);
  Run(100, 2);
  int busy = Open(backend.port());
  // Bytes keep flowing for well past the time-out: the relay stays. (Gaps of
  // 300 ms against 2 s leave room for a loaded machine.)
  for (int i = 0; i < 8; ++i) {
    nettest::SendAll(busy, "x");
    EXPECT_EQ(nettest::ReadN(busy, 1), "x") << i;
    // The pauses add up to 4 * 300 + 4 * 500 = 3200 ms, more than the 2 s time-out, while the
    // longest single gap is 500 ms. A timer that ran from the start of the relay instead of from
    // the last byte would cut the connection inside this loop.
    std::this_thread::sleep_for(i < 4 ? 300ms : 500ms);
  }
  EXPECT_TRUE(Logs("连接结束").empty());
  // Then silence: the relay ends and the client sees the end.
  EXPECT_TRUE(nettest::AtEnd(busy));
  close(busy);

  int silent = Open(backend.port());
  EXPECT_TRUE(nettest::AtEnd(silent));
  close(silent);
  ASSERT_TRUE(WaitLog("连接结束", 2));
  // The second relay is opened only after the first has ended, so the order of the log lines is
  // certain: eight single bytes for the busy one, none for the silent one.
  EXPECT_EQ(Logs("连接结束")[0].at("bytes_out").as_int64(), 8);
  EXPECT_EQ(Logs("连接结束")[1].at("bytes_out").as_int64(), 0);
}

TEST_F(Socks5Test, ZeroTimeoutMeansNoTimeOut) {
  nettest::Backend backend(nettest::Echo);
  // If zero were taken as a deadline that has already passed, the login inside Open would fail;
  // the empty list of handshake failures below rules that out.
  Run(100, 0);
  int fd = Open(backend.port());
  nettest::SendAll(fd, "ping");
  EXPECT_EQ(nettest::ReadN(fd, 4), "ping");
  close(fd);
  ASSERT_TRUE(WaitLog("连接结束"));
  EXPECT_TRUE(Logs("握手失败").empty());
}

TEST_F(Socks5Test, ConnectionLimit) {
  nettest::Backend backend(nettest::Echo);
  Run(2);
  int a = Open(backend.port());
  int b = Open(backend.port());
  int refused = Connect();
  EXPECT_TRUE(nettest::AtEnd(refused)) << "turned away at once, without a byte";
  close(refused);
  ASSERT_TRUE(WaitLog("达到最大连接数限制"));
  auto warn = Logs("达到最大连接数限制")[0];
  EXPECT_EQ(Str(warn, "level"), "warn");
  EXPECT_EQ(warn.at("connections").as_int64(), 2);

  close(a);  // ends one relay
  // A closed socket frees its place only when the server has ended the relay. Connecting without
  // this wait could find both places still taken and be turned away.
  ASSERT_TRUE(WaitFor([&] { return server->connections() == 1; }));
  int c = Open(backend.port());
  nettest::SendAll(c, "still");
  EXPECT_EQ(nettest::ReadN(c, 5), "still");
  close(b);
  close(c);
}

// 0 or less is no limit, like a timeout of 0: many clients at once are all served.
TEST_F(Socks5Test, ZeroOrNegativeConnectionsMeansNoLimit) {
  nettest::Backend echo(nettest::Echo);
  for (int64_t limit : {0, -1}) {
    Run(limit);
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
      int fd = Open(echo.port());  // the success reply is checked there
      fds.push_back(fd);
    }
    for (int fd : fds) {
      ASSERT_TRUE(nettest::SendAll(fd, "ping"));
      EXPECT_EQ(nettest::ReadN(fd, 4), "ping") << limit;
      close(fd);
    }
    EXPECT_TRUE(Logs("达到最大连接数限制").empty()) << limit;
    Stop();
    // A stop_source cannot be reset once a stop was requested, so the next round needs a new one;
    // with the old one the second server would be told to stop as soon as it started.
    stop = std::stop_source();
    // The first round left the cancellation error here. finished() would take it for the new
    // server's failure, and Run would stop waiting before the listener had opened.
    result = base::Ok();
  }
}

// With one permit, every way out of a connection must give it back, close both
// sockets and leave no descriptor behind.
TEST_F(Socks5Test, EveryPathGivesThePermitBackAndLeaksNothing) {
  nettest::Backend echo(nettest::Echo);
  // Borrowed for its port number only: once this backend is stopped, a connection to that port is
  // refused, which gives a quick and repeatable connect failure.
  nettest::Backend closedPort([](int) {});
  uint16_t deadPort = closedPort.port();
  closedPort.Stop();  // nothing listens there any more
  Run(1, 2);
  // Warm up: the resolver's thread and the first pipes.
  close(Open(echo.port()));
  ASSERT_TRUE(WaitLog("连接结束"));
  ASSERT_TRUE(WaitFor([&] { return server->connections() == 0; }));
  const int before = nettest::OpenFiles();

  // Each path ends with one log line; the handler has ended once its line is
  // written and the counter is back at 0 (the counter counts from the handler's
  // start, the permit from the acceptance).
  auto each = [&](const std::function<void(int)>& client) {
    // The line count is taken before connecting because a zero connection counter alone proves
    // nothing: it also reads zero before the handler has started. A new line together with a zero
    // counter means that this client's handler has come and gone.
    size_t lines = sink->Lines().size();
    int fd = Connect();
    ASSERT_GE(fd, 0);
    client(fd);
    close(fd);
    ASSERT_TRUE(WaitFor([&] { return sink->Lines().size() > lines && server->connections() == 0; }));
  };
  // Repeating the paths makes a leaked descriptor add up instead of hiding in a one-off
  // difference. With a single permit, a path that kept it would also leave the next client turned
  // away, which shows as a connection-limit line at the end.
  for (int round = 0; round < 3; ++round) {
    each([](int fd) { nettest::SendAll(fd, Bytes("04 01")); });                    // wrong version
    each([](int fd) { nettest::SendAll(fd, Bytes("05 01 00")); });                 // no method
    each([](int fd) { nettest::SendAll(fd, Bytes("05 01 02 01 01 78 01 78")); });  // rejected
    each([](int fd) {
      nettest::SendAll(fd, Bytes("05 01 02 01 04") + "user" + Bytes("04") + "pass" +
                               Bytes("05 02 00 01 7F 00 00 01 00 50"));
    });                      // BIND
    each([](int) {});        // closes at once
    selector->Route("", 0);  // no node
    each([](int fd) {
      nettest::SendAll(fd, Bytes("05 01 02 01 04") + "user" + Bytes("04") + "pass" +
                               Bytes("05 01 00 01 7F 00 00 01 00 50"));
      nettest::ReadAll(fd);
    });
    selector->Route("127.0.0.1", deadPort);  // connect refused
    each([](int fd) {
      nettest::SendAll(fd, Bytes("05 01 02 01 04") + "user" + Bytes("04") + "pass" +
                               Bytes("05 01 00 01 7F 00 00 01 00 50"));
      EXPECT_EQ(Hex(nettest::ReadN(fd, 14)), "05 02 01 00 " + kFailReply);
    });
    int relayed = Open(echo.port());  // a full relay
    nettest::SendAll(relayed, "abc");
    EXPECT_EQ(nettest::ReadN(relayed, 3), "abc");
    close(relayed);
    // The warm-up relay logged the first closing line and each round adds one, so round 0 waits
    // for two lines and round 2 for four.
    ASSERT_TRUE(WaitLog("连接结束", 2 + round));
    ASSERT_TRUE(WaitFor([&] { return server->connections() == 0; }));
  }
  // Polled instead of compared once, because the backends live in this process too and may close
  // their side a moment after the server has finished.
  ASSERT_TRUE(WaitFor([&] { return nettest::OpenFiles() == before; }))
      << nettest::OpenFiles() << " vs " << before;
  EXPECT_TRUE(Logs("达到最大连接数限制").empty()) << "each connection found the permit free";
  auto failed = Logs("连接后端失败");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(Str(failed[0], "backend"), "127.0.0.1:" + std::to_string(deadPort));
  EXPECT_NE(Str(failed[0], "error").find("connection refused"), std::string::npos) << Str(failed[0], "error");
}

TEST_F(Socks5Test, BackendByNameOrIPv6Literal) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 lo{};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  // Binding to ::1 is the real test: a machine can create IPv6 sockets and still have no loopback
  // address to bind. The port is left at zero, so a port already in use cannot make the probe
  // fail.
  bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
  if (probe >= 0) close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback";

  nettest::Backend backend(nettest::Echo, "::1");
  Run();
  for (const std::string host : {"::1", "[::1]"}) {
    selector->Route(host, backend.port());
    int fd = Login();
    nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50"));
    EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply) << host;
    nettest::SendAll(fd, "v6");
    EXPECT_EQ(nettest::ReadN(fd, 2), "v6");
    close(fd);
  }
  nettest::Backend named(nettest::Echo);
  selector->Route("localhost", named.port());
  int fd = Login();
  nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50"));
  std::string reply = Hex(nettest::ReadN(fd, 10));
  close(fd);
  EXPECT_EQ(reply, kOkReply) << "localhost resolves (to 127.0.0.1 or ::1, whichever listens)";
  ASSERT_TRUE(WaitLog("连接结束", 3));
  // Each release names the host as the selector gave it; the relays may end in any order.
  std::lock_guard lock(selector->mu);
  std::multiset<std::string> hosts;
  for (const auto& r : selector->releases) hosts.insert(r.host);
  EXPECT_EQ(hosts, (std::multiset<std::string>{"::1", "[::1]", "localhost"}));
}

TEST_F(Socks5Test, WildcardHostTakesIPv4AndIPv6Clients) {
  Run(100, 10, "0.0.0.0");
  ASSERT_TRUE(WaitLog("SOCKS5 服务器启动"));
  auto started = Logs("SOCKS5 服务器启动")[0];
  // The logged address is the configured one, with port 0 as it was passed in, not the port the
  // kernel chose. A test that needs the real port has to ask local_port().
  EXPECT_EQ(Str(started, "addr"), "0.0.0.0:0");
  EXPECT_EQ(started.at("max_connections").as_int64(), 100);

  close(Login("127.0.0.1"));
  // Although the server was given the IPv4 wildcard, a client from ::1 must get in as well. Its
  // address is logged in brackets, so the port can be told from the address.
  int v6 = Connect("::1");
  if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback";
  nettest::SendAll(v6, Bytes("05 01 00"));
  EXPECT_EQ(Hex(nettest::ReadN(v6, 2)), "05 FF");
  close(v6);
  ASSERT_TRUE(WaitLog("握手失败"));
  EXPECT_EQ(Str(Logs("握手失败")[0], "client").rfind("[::1]:", 0), 0u) << Str(Logs("握手失败")[0], "client");
}

TEST_F(Socks5Test, ListenAddresses) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {{"", true}, {"[::1]", true}, {"::1", false}, {"localhost", true}};
  for (const auto& c : cases) {
    auto s = socks5::NewServer(c.host, 0, 1, 1, auth, selector, logger, io, pool, Raw());
    std::stop_source ss;
    base::Status st;
    // Tells that Start has returned without touching st, which the other thread writes. st is read
    // only after the join, when that write is complete.
    std::atomic<bool> ended{false};
    std::thread t([&] {
      st = s->Start(ss.get_token());
      ended = true;
    });
    WaitFor([&] { return s->local_port() != 0 || ended; });
    EXPECT_EQ(s->local_port() != 0, c.ok) << c.host;
    ss.request_stop();
    t.join();
    ASSERT_FALSE(st.ok());
    if (c.ok) {
      EXPECT_TRUE(st.error().Is(socks5::ErrCanceled)) << c.host;
      EXPECT_EQ(st.error().text(), "context canceled");
    } else {
      EXPECT_EQ(st.error().text().rfind("监听失败: ", 0), 0u) << st.error().text();
    }
  }

  Run();
  auto busy = socks5::NewServer("127.0.0.1", port, 1, 1, auth, selector, logger, io, pool, Raw());
  // Start runs on the test's own thread here because it is expected to fail at the bind, the port
  // being held by the server from Run. A default stop_token can never be triggered, so a bind that
  // succeeded would leave this call blocked.
  auto st = busy->Start(std::stop_token{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "监听失败: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_NE(st.error().cause(), nullptr);
}

TEST_F(Socks5Test, StopEndsTheAcceptLoopAndClosesTheListener) {
  Run();
  stop.request_stop();
  // Joining here makes the later joins in Stop and TearDown skip the thread, and gives a safe read
  // of result, which the starter thread writes. No client connects in between, so the stop request
  // itself has to wake the waiting accept.
  starter.join();  // returns without another client arriving
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(socks5::ErrCanceled));
  EXPECT_LT(nettest::Dial("127.0.0.1", port), 0) << "the listener is closed";
}

TEST(FileLimit, LimitIsRaisedForManyRelays) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit lowered = lim;
  // The soft limit may not exceed the hard one, or setrlimit fails, hence the minimum. With a hard
  // limit of 4096 the soft one drops to 256 and must be back at the hard limit or higher
  // afterwards.
  lowered.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  socks5::RaiseFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  // Up to the hard limit, and past it to the kernel's ceiling where the process may
  // (CAP_SYS_RESOURCE, which a container's root may lack).
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_GE(now.rlim_max, lim.rlim_max);
}

TEST_F(Socks5Test, CurlThroughTheProxy) {
  const std::string body = "hello through the proxy\n";
  nettest::Backend web([&](int fd) {
    std::string req;
    char buf[4096];
    // A request may arrive in several pieces, so the handler collects until the blank line that
    // ends the header. It answers with a Content-Length and "Connection: close", so curl knows
    // where the body ends.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    nettest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  Run();
  selector->Route("127.0.0.1", web.port());
  // Puts an independent SOCKS5 client on the other side, so the server is not judged only by bytes
  // written in this test. With --socks5-hostname curl leaves the resolving of names to the proxy,
  // and --max-time keeps a stuck transfer from hanging the test.
  std::string cmd = "curl -s --max-time 20 --socks5-hostname user:pass@127.0.0.1:" + std::to_string(port) +
                    " http://127.0.0.1:" + std::to_string(web.port()) + "/";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  // pclose returns a wait status, not the exit code, so it has to be unpacked first. A curl that
  // is missing shows here as a non-zero exit from the shell.
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_EQ(out, body);

  ASSERT_TRUE(WaitLog("连接结束"));
  EXPECT_EQ(Str(Logs("连接请求")[0], "target"), "127.0.0.1:" + std::to_string(web.port()));
}

}  // namespace

// ---- the upstream exchange and failover -----------------------------------

namespace {

// A SOCKS5 node in miniature that records what the front asked and answers
// with `code`; on success it then echoes. Greeting and request are read as
// separate messages, as the front sends them.
struct RecordingNode {
  explicit RecordingNode(uint8_t code = 0x00) : code(code), backend([this](int fd) { Serve(fd); }) {}
  void Serve(int fd) {
    std::string greeting = nettest::ReadN(fd, 3);
    nettest::SendAll(fd, Bytes("05 00"));
    std::string head = nettest::ReadN(fd, 4);
    std::string addr;
    // The fourth byte selects the address form: 03 is a name with a length byte in front, 01 has
    // four bytes, and anything else is read as sixteen. A name's length byte is kept in addr, so
    // the recorded text equals the request as it was sent. An early close yields short strings,
    // not a wait.
    if (head.size() == 4 && head[3] == 0x03) {
      std::string n = nettest::ReadN(fd, 1);
      addr = n + nettest::ReadN(fd, n.empty() ? 0 : static_cast<unsigned char>(n[0]));
    } else if (head.size() == 4) {
      addr = nettest::ReadN(fd, head[3] == 0x01 ? 4 : 16);
    }
    std::string port = nettest::ReadN(fd, 2);
    {
      std::lock_guard lock(mu);
      // Stored before the reply is sent, so a test whose client has seen the final answer finds
      // the request already in the list.
      requests.push_back(Hex(greeting) + " | " + Hex(head + addr + port));
    }
    nettest::SendAll(
        fd, Bytes("05") + std::string(1, static_cast<char>(code)) + Bytes("00 01 7F 00 00 01 04 38"));
    if (code == 0x00) nettest::Echo(fd);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  uint8_t code;
  std::mutex mu;
  std::vector<std::string> requests;
  // Declared last so that it is built after code, mu and requests, which its handler uses through
  // this.
  nettest::Backend backend;
};

socks5::UpstreamOptions Upstream(upstream::Protocol p, int64_t failLimit = 3,
                                 std::chrono::nanoseconds pause = std::chrono::seconds(30)) {
  socks5::UpstreamOptions o;
  o.protocol = p;
  o.failLimit = failLimit;
  o.failPause = pause;
  return o;
}

}  // namespace

TEST(NodeFailures, TheLimitThInARowPausesAndASuccessClears) {
  using C = socks5::NodeFailures::Clock;
  // Time is passed in by hand, so the test steps through half a minute without sleeping. The third
  // failure at t0 + 1 s starts a 30 s pause: the node is still out at t0 + 30 s and back at
  // exactly t0 + 31 s. The pause ending does not clear the count, so one more failure at t0 + 40 s
  // pauses it again.
  const C::time_point t0{};
  socks5::NodeFailures f(3, 30s);
  f.Failed("a", t0);
  f.Failed("a", t0);
  f.Failed("b", t0);
  EXPECT_TRUE(f.Paused(t0).empty()) << "two failures of three";
  f.Failed("a", t0 + 1s);
  EXPECT_EQ(f.Paused(t0 + 1s), std::vector<std::string>{"a"});
  EXPECT_EQ(f.Paused(t0 + 30s), std::vector<std::string>{"a"});
  EXPECT_TRUE(f.Paused(t0 + 31s).empty()) << "the pause is over";
  f.Failed("a", t0 + 40s);  // tried again and failed: the last three still failed
  EXPECT_EQ(f.Paused(t0 + 41s), std::vector<std::string>{"a"});
  f.Succeeded("a");
  f.Failed("a", t0 + 42s);
  EXPECT_TRUE(f.Paused(t0 + 42s).empty()) << "a success starts the count again";

  // A limit of zero or a pause of zero switches the mechanism off: even five failures in a row
  // leave the node available.
  for (auto [limit, pause] : {std::pair<int64_t, std::chrono::seconds>{0, 30s}, {3, 0s}}) {
    socks5::NodeFailures never(limit, pause);
    for (int i = 0; i < 5; ++i) never.Failed("a", t0);
    EXPECT_TRUE(never.Paused(t0).empty()) << limit << " " << pause.count();
  }
}

// The node is asked in the client's own address form (a name that looks like an
// address stays a name), the client's early bytes reach it after the exchange,
// and its refusal is the client's answer: no other node is tried then.
TEST_F(Socks5Test, NodeIsAskedInTheClientsFormAndItsRefusalIsFinal) {
  RecordingNode good, refusing(0x05), spare;
  Run(100, 10, "127.0.0.1", Upstream(upstream::Protocol::kSocks5));
  selector->Nodes({{"good", "127.0.0.1", good.backend.port()}});
  const char* requests[] = {
      "05 01 00 01 C0 A8 01 01 00 50",
      "05 01 00 03 09 31 32 37 2E 30 2E 30 2E 31 01 BB",
      "05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 16",
  };
  for (const char* r : requests) {
    int fd = Login();
    nettest::SendAll(fd, Bytes(r) + "early");  // the client's first bytes ride along
    EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply) << r;
    EXPECT_EQ(nettest::ReadN(fd, 5), "early") << "echoed by the node after its reply";
    close(fd);
  }
  auto asked = good.Requests();
  ASSERT_EQ(asked.size(), std::size(requests));
  for (size_t i = 0; i < std::size(requests); ++i)
    EXPECT_EQ(asked[i], "05 01 00 | " + std::string(requests[i]));

  selector->Nodes(
      {{"refusing", "127.0.0.1", refusing.backend.port()}, {"spare", "127.0.0.1", spare.backend.port()}});
  int fd = Login();
  nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50"));
  // The node's code 05 goes to the client unchanged, with a zero address behind it. That separates
  // a refusal from a node failure, which would have ended as 04 or moved on to the spare node.
  EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), "05 05 00 01 00 00 00 00 00 00");
  EXPECT_TRUE(nettest::AtEnd(fd));
  close(fd);
  ASSERT_TRUE(WaitLog("节点拒绝连接目标"));
  auto refused = Logs("节点拒绝连接目标")[0];
  EXPECT_EQ(Str(refused, "node_id"), "refusing");
  EXPECT_EQ(Str(refused, "reply"), "reply 0x05 (connection refused)");
  EXPECT_EQ(Str(refused, "target"), "127.0.0.1:80");
  EXPECT_TRUE(spare.Requests().empty()) << "a refusal is the node doing its job";
  EXPECT_EQ(spare.backend.accepted(), 0);
  EXPECT_TRUE(Logs("连接后端失败").empty());
}

// Nodes that cannot be dialled, close, answer garbage or stay silent are each
// logged and replaced by one not yet tried, three in all; the silent one uses
// up the connect time-out, which covers the whole exchange.
TEST_F(Socks5Test, FailingNodesAreReplacedUpToThreeInAll) {
  nettest::Backend gone([](int) {});
  const uint16_t deadPort = gone.port();
  gone.Stop();
  nettest::Backend closes([](int) {});
  nettest::Backend garbage([](int fd) {
    nettest::ReadN(fd, 3);
    nettest::SendAll(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
  });
  // Holds the silent node's handler in its loop, so its connection stays open without an answer
  // until the test sets the flag. It is declared before that backend because the handler reads it
  // by reference.
  std::atomic<bool> release{false};
  nettest::Backend silent([&](int) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  RecordingNode good;
  // The 1 s timeout keeps the silent node's turn short. The failure limit of 100 is far above the
  // failures made here, so a node disappears from the choices because this client has tried it,
  // not because it was paused.
  Run(100, 1, "127.0.0.1", Upstream(upstream::Protocol::kSocks5, 100));

  selector->Nodes({{"dead", "127.0.0.1", deadPort},
                   {"closes", "127.0.0.1", closes.port()},
                   {"good", "127.0.0.1", good.backend.port()},
                   {"never", "127.0.0.1", good.backend.port()}});
  int fd = Login();
  nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50") + "x");
  EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply);
  EXPECT_EQ(nettest::ReadN(fd, 1), "x");
  close(fd);
  ASSERT_TRUE(WaitLog("连接结束"));
  {
    // The exclusion list grows by one node per failed attempt: nothing, then dead, then dead and
    // closes. The third choice is good, and the release is checked to carry its port and not that
    // of a node that failed before it.
    std::lock_guard lock(selector->mu);
    ASSERT_EQ(selector->excludes.size(), 3u);
    EXPECT_EQ(selector->excludes[0], std::vector<std::string>{});
    EXPECT_EQ(selector->excludes[1], (std::vector<std::string>{"dead"}));
    EXPECT_EQ(selector->excludes[2], (std::vector<std::string>{"dead", "closes"}));
    EXPECT_EQ(selector->releases.at(0).port, good.backend.port());
  }
  auto failed = Logs("连接后端失败");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(Str(failed[0], "node_id"), "dead");
  EXPECT_EQ(Str(failed[0], "backend"), "127.0.0.1:" + std::to_string(deadPort));
  EXPECT_NE(Str(failed[0], "error").find("connection refused"), std::string::npos) << Str(failed[0], "error");
  EXPECT_EQ(Str(failed[1], "node_id"), "closes");
  EXPECT_NE(Str(failed[1], "error").find("socks5 upstream 127.0.0.1:"), std::string::npos);

  // Three that fail: the client gets 0x04 and the fourth is never tried.
  selector->Nodes({{"garbage", "127.0.0.1", garbage.port()},
                   {"silent", "127.0.0.1", silent.port()},
                   {"dead", "127.0.0.1", deadPort},
                   {"good", "127.0.0.1", good.backend.port()}});
  const size_t before = good.Requests().size();
  const auto start = std::chrono::steady_clock::now();
  fd = Login();
  nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50"));
  EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kFailReply);
  EXPECT_TRUE(nettest::AtEnd(fd));
  close(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms) << "the silent node held its connect time-out";
  EXPECT_LT(took, 8s);
  release = true;
  // Two failures come from the first client and three from the second, so the entries of interest
  // start at index 2 and follow the order in which the nodes were tried.
  ASSERT_TRUE(WaitLog("连接后端失败", 5));
  failed = Logs("连接后端失败");
  EXPECT_EQ(Str(failed[2], "node_id"), "garbage");
  EXPECT_NE(Str(failed[2], "error").find("not a SOCKS5 answer"), std::string::npos)
      << Str(failed[2], "error");
  EXPECT_EQ(Str(failed[3], "node_id"), "silent");
  EXPECT_NE(Str(failed[3], "error").find("i/o timeout"), std::string::npos) << Str(failed[3], "error");
  EXPECT_EQ(Str(failed[4], "node_id"), "dead");
  EXPECT_EQ(good.Requests().size(), before);
  EXPECT_TRUE(Logs("选择节点失败").empty()) << "the client's three nodes were all tried";
}

// A node whose last failLimit attempts failed is left out of the choices of
// later clients until its pause is over.
TEST_F(Socks5Test, RepeatedFailuresPauseANode) {
  nettest::Backend gone([](int) {});
  const uint16_t deadPort = gone.port();
  gone.Stop();
  RecordingNode good;
  Run(100, 10, "127.0.0.1", Upstream(upstream::Protocol::kSocks5, 2, 700ms));
  selector->Nodes({{"dead", "127.0.0.1", deadPort}, {"good", "127.0.0.1", good.backend.port()}});
  // The success reply arrives only after the dead node has been tried and replaced, so that
  // failure already lies behind when the lambda returns and the next client can be affected by it.
  // Waiting for the relay to end is not needed between calls.
  auto once = [&] {
    int fd = Login();
    nettest::SendAll(fd, Bytes("05 01 00 01 7F 00 00 01 00 50"));
    EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply);
    close(fd);
  };
  once();
  once();  // the second failure in a row: paused
  once();
  // Longer than the 700 ms pause, so the fourth client may be offered the dead node again. The
  // third client, in contrast, has to choose within 700 ms of the second failure to find it
  // paused.
  std::this_thread::sleep_for(900ms);
  once();  // tried again after the pause
  ASSERT_TRUE(WaitLog("连接结束", 4));
  std::lock_guard lock(selector->mu);
  // Per client, the first choice's exclusions: nothing, nothing, the paused
  // node, nothing; each failure adds a second choice without the dead node.
  ASSERT_EQ(selector->excludes.size(), 7u);
  EXPECT_EQ(selector->excludes[0], std::vector<std::string>{});
  EXPECT_EQ(selector->excludes[2], std::vector<std::string>{});
  EXPECT_EQ(selector->excludes[4], std::vector<std::string>{"dead"}) << "paused";
  EXPECT_EQ(selector->excludes[5], std::vector<std::string>{});
  EXPECT_EQ(Logs("连接后端失败").size(), 3u);
}

// An HTTP node: the bytes it sends after its header are the tunnel's first
// bytes, delivered before the relay and counted; a target that cannot be put
// into a request line fails at once, without failover and without counting
// against the node.
TEST_F(Socks5Test, HttpNodeEarlyBytesAndRequestsNoNodeCouldTake) {
  std::mutex mu;
  std::string connect;
  nettest::Backend node([&](int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Read one byte at a time so that nothing past the blank line is consumed: the client's "hi"
      // may follow closely and has to be left in the socket for Echo.
      std::string b = nettest::ReadN(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    {
      std::lock_guard lock(mu);
      connect = head;
    }
    nettest::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\nWELCOME");
    nettest::Echo(fd);
  });
  nettest::Backend spare(nettest::Echo);
  Run(100, 10, "127.0.0.1", Upstream(upstream::Protocol::kHttp));
  selector->Nodes({{"h", "127.0.0.1", node.port()}, {"spare", "127.0.0.1", spare.port()}});
  int fd = Login();
  nettest::SendAll(fd, Bytes("05 01 00 03 06") + "a.test" + Bytes("01 BB") + "hi");
  EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kOkReply);
  // Seven bytes of "WELCOME" come in the same write as the node's header and must be delivered
  // before the echoed "hi". Together they make the 9 bytes counted in, against 2 counted out.
  EXPECT_EQ(nettest::ReadN(fd, 9), "WELCOMEhi");
  close(fd);
  ASSERT_TRUE(WaitLog("连接结束"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(connect, "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
  }
  EXPECT_EQ(Logs("连接结束")[0].at("bytes_in").as_int64(), 9);
  EXPECT_EQ(Logs("连接结束")[0].at("bytes_out").as_int64(), 2);

  fd = Login();
  // The name is 0B = 11 bytes long, a.test, CR LF and X:y. Written into a CONNECT request, the
  // line break would end the request line early and turn the rest into a header, so the request is
  // given up and the client gets 04.
  nettest::SendAll(fd, Bytes("05 01 00 03 0B") + "a.test\r\nX:y" + Bytes("00 50"));
  EXPECT_EQ(Hex(nettest::ReadN(fd, 10)), kFailReply);
  close(fd);
  ASSERT_TRUE(WaitLog("连接后端失败"));
  EXPECT_NE(Str(Logs("连接后端失败")[0], "error").find("cannot be sent"), std::string::npos);
  EXPECT_EQ(spare.accepted(), 0) << "every node would refuse it alike";
  std::lock_guard lock(selector->mu);
  // One choice for each of the two clients: the name that could not be sent did not lead to a
  // second choice.
  EXPECT_EQ(selector->excludes.size(), 2u);
}
