/*
 * Checks address text, listening, the handling of accept errors and dialling, with real sockets on
 * the loopback interface. The parsers are compared with whole error texts, so a changed wording
 * fails here. Socket tests let the kernel choose a port by asking for port 0 and read it back from
 * the listener, which keeps them from colliding with ports in use. Dials are coroutines and go
 * through the fixture's Run, which drives them to their end on a shared io_context, while the
 * listening calls return directly.
 */
#include "base/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace net = base::net;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Binds to ::1 because opening an IPv6 socket can succeed on a machine that has no such address.
// The error codes turn a failure into false where the other overloads would throw.
bool HaveIPv6Loopback() {
  boost::system::error_code ec;
  asio::io_context io;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

TEST(Net, JoinHostPortWritesTheHostAsItStands) {
  EXPECT_EQ(net::JoinHostPort("127.0.0.1", 1080), "127.0.0.1:1080");
  EXPECT_EQ(net::JoinHostPort("", 8080), ":8080");
  EXPECT_EQ(net::JoinHostPort("[::1]", 0), "[::1]:0");
  EXPECT_EQ(net::JoinHostPort("::1", 22), "::1:22") << "no brackets are added";
  // The port is not checked here, so an error message can show a bad one just as it was given.
  EXPECT_EQ(net::JoinHostPort("node.example", -1), "node.example:-1");
}

TEST(Net, SplitHostPort) {
  // The port must be decimal and lie between 0 and 65535, so 65535 passes and 65536 does not. An
  // empty host is allowed, an empty port is not.
  struct Case {
    const char* address;
    const char* host;  // nullptr: an error containing `error`
    uint16_t port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", 80, nullptr},
      {"[::1]:0", "[::1]", 0, nullptr},
      {":8080", "", 8080, nullptr},
      {"0.0.0.0:65535", "0.0.0.0", 65535, nullptr},
      {"::1:0", "::1", 0, nullptr},  // split at the last colon; the host is judged later
      {"127.0.0.1", nullptr, 0, "missing port in address"},
      {"127.0.0.1:", nullptr, 0, "invalid port \"\""},
      {"127.0.0.1:65536", nullptr, 0, "invalid port \"65536\""},
      {"127.0.0.1:-1", nullptr, 0, "invalid port \"-1\""},
      {"127.0.0.1:8o", nullptr, 0, "invalid port \"8o\""},
  };
  for (const auto& c : cases) {
    auto got = net::SplitHostPort(c.address);
    if (c.host) {
      ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(got.ok()) << c.address;
      EXPECT_EQ(got.error().text(), c.error) << c.address;
    }
  }
}

TEST(Net, ParseListenHost) {
  struct Case {
    const char* host;
    const char* ip;  // the literal's text; "" for a name; nullptr for an error
    bool dual;
    const char* error;
  } cases[] = {
      {"", "::", true, nullptr},
      {"0.0.0.0", "::", true, nullptr},
      {"[::]", "::", true, nullptr},
      {"[::1]", "::1", false, nullptr},
      {"127.0.0.1", "127.0.0.1", false, nullptr},
      {"localhost", "", false, nullptr},
      {"::1", nullptr, false, "too many colons in address"},
      {"[::1", nullptr, false, "missing ']' in address"},
      {"[127.0.0.1]", nullptr, false, "invalid IPv6 address \"[127.0.0.1]\""},
      {"[]", nullptr, false, "invalid IPv6 address \"[]\""},
  };
  for (const auto& c : cases) {
    auto got = net::ParseListenHost(c.host);
    if (!c.ip) {
      ASSERT_FALSE(got.ok()) << c.host;
      EXPECT_EQ(got.error().text(), c.error) << c.host;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().text();
    EXPECT_EQ(got->dual_stack, c.dual) << c.host;
    // A name leaves ip unset and is passed on in the name field, so a caller has to look at ip
    // first.
    if (std::string(c.ip).empty()) {
      EXPECT_FALSE(got->ip) << c.host;
      EXPECT_EQ(got->name, c.host);
    } else {
      ASSERT_TRUE(got->ip) << c.host;
      EXPECT_EQ(got->ip->to_string(), c.ip) << c.host;
    }
  }
}

TEST(Net, ParseIPLiteralTakesBareAndBracketedIPv6) {
  EXPECT_EQ(net::ParseIPLiteral("10.0.0.2")->to_string(), "10.0.0.2");
  EXPECT_EQ(net::ParseIPLiteral("::1")->to_string(), "::1");
  EXPECT_EQ(net::ParseIPLiteral("[::1]")->to_string(), "::1");
  // Brackets are accepted around IPv6 only, and 256 does not fit an octet. Whatever is not a
  // literal gives an empty result and no error.
  for (const char* name : {"localhost", "[localhost]", "[10.0.0.2]", "", "10.0.0.256"}) {
    EXPECT_FALSE(net::ParseIPLiteral(name)) << name;
  }
}

class NetIO : public ::testing::Test {
 protected:
  // Runs a coroutine to its end on io.
  template <class F>
  void Run(F f) {
    bool done = false;
    // Capturing f and done by reference works because Run stays in this scope until io.run
    // returns.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await f();
          done = true;
        },
        asio::detached);
    // Running out of work leaves the io_context stopped. Without the restart, a second Run in the
    // same test would return at once without starting its coroutine.
    io.run();
    io.restart();
    // The detached handler drops an exception, so this flag is what shows that f came to its end.
    // A failed assertion returns from Run only, and the calling test goes on.
    ASSERT_TRUE(done);
  }
  asio::io_context io;
};

TEST_F(NetIO, WildcardIsOneDualStackSocket) {
  for (const char* host : {"", "0.0.0.0"}) {
    tcp::acceptor acc(io);
    ASSERT_TRUE(net::Listen(acc, host, 0).ok()) << host;
    EXPECT_TRUE(acc.local_endpoint().address().is_v6()) << host;
    asio::ip::v6_only only;
    acc.get_option(only);
    // With the v6-only option off, the one socket also takes IPv4 clients, which the connect below
    // confirms.
    EXPECT_FALSE(only.value()) << host;
    tcp::socket v4(io);
    // The kernel completes the connection in the listener's queue, so no accept is needed. A
    // failed connect would throw.
    v4.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()));
    EXPECT_TRUE(v4.is_open());
  }
}

TEST_F(NetIO, ListenFailuresNameTheAddress) {
  tcp::acceptor taken(io);
  ASSERT_TRUE(net::Listen(taken, "127.0.0.1", 0).ok());
  const int port = taken.local_endpoint().port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // A row with an address tests the one-string form of Listen, the others the form with host and
  // port. The first two rows must give the same message for the port that is held above.
  struct Case {
    std::string address;  // for the "host:port" form; empty: use host and port
    std::string host;
    int64_t port;
    std::string error;
  } cases[] = {
      {"", "127.0.0.1", port, "listen tcp " + addr + ": bind: address already in use"},
      {addr, "", 0, "listen tcp " + addr + ": bind: address already in use"},
      {"", "::1", 0, "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"", "127.0.0.1", 65536, "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1", "", 0, "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"[::1:0", "", 0, "listen tcp [::1:0: address [::1:0: missing ']' in address"},
  };
  for (const auto& c : cases) {
    tcp::acceptor acc(io);
    auto st = c.address.empty() ? net::Listen(acc, c.host, c.port) : net::Listen(acc, c.address);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(acc.is_open()) << "a failed listen leaves the acceptor closed: " << c.error;
  }
}

// A group of listeners on one port: each new connection reaches exactly one of
// them, and the kernel spreads them; a port held outside the group is refused.
TEST_F(NetIO, SharedListenersSplitOnePort) {
  // If the kernel spreads connections evenly, each listener gets about 50 of the 200. The chance
  // that a given one gets none is then 0.75 to the power of 200, so an empty listener points to a
  // fault and not to bad luck.
  constexpr int kListeners = 4, kClients = 200;
  // The acceptors are held through pointers because the group stores their addresses, which would
  // change if a growing vector moved them.
  std::vector<std::unique_ptr<tcp::acceptor>> owned;
  std::vector<tcp::acceptor*> group;
  for (int i = 0; i < kListeners; ++i) {
    owned.push_back(std::make_unique<tcp::acceptor>(io));
    group.push_back(owned.back().get());
  }
  ASSERT_TRUE(net::ListenShared(group, "127.0.0.1", 0).ok());
  const auto port = group.front()->local_endpoint().port();
  // Port 0 may be resolved only once: the kernel chooses a port for the group, and each member
  // must be bound to that same one.
  for (auto* a : group) {
    EXPECT_EQ(a->local_endpoint().port(), port);
    // The loop below visits the listeners in turn. A blocking accept on one with an empty queue
    // would keep it from reaching the others.
    a->non_blocking(true);
  }

  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(io);
    clients.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::vector<int> got(kListeners, 0);
  int total = 0;
  // The deadline turns a lost connection into a total below 200, where the loop would otherwise
  // never end.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       total < kClients && std::chrono::steady_clock::now() < deadline;) {
    for (int i = 0; i < kListeners; ++i) {
      boost::system::error_code ec;
      // An accepted socket closes at the end of its round, since only the count per listener
      // matters. An error here mostly means an empty queue and is passed over.
      tcp::socket s = group[i]->accept(ec);
      if (!ec) ++got[i], ++total;
    }
  }
  EXPECT_EQ(total, kClients);
  for (int i = 0; i < kListeners; ++i)
    EXPECT_GT(got[i], 0) << "listener " << i << " got none of " << kClients;

  // Another socket cannot take the port without joining the group, and a
  // failed group leaves every acceptor closed.
  tcp::acceptor plain(io);
  EXPECT_FALSE(net::Listen(plain, "127.0.0.1", port).ok());
  tcp::acceptor taken(io);
  ASSERT_TRUE(net::Listen(taken, "127.0.0.1", 0).ok());
  tcp::acceptor a(io), b(io);
  // This port is held by a listener opened without sharing, so the group must fail as a whole.
  auto st = net::ListenShared({&a, &b}, "127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + std::to_string(taken.local_endpoint().port()) +
                                   ": bind: address already in use");
  EXPECT_FALSE(a.is_open());
  EXPECT_FALSE(b.is_open());
}

TEST(Net, AcceptErrorsAndBackoff) {
  namespace errc = boost::system::errc;
  using F = net::AcceptFailure;
  // Running out of descriptors or memory calls for a pause, because the waiting connection stays
  // in the queue and an immediate retry would fail again in a tight loop. An aborted connection
  // concerns one client only, so accepting can go on at once. A cancelled or unusable listener
  // can't recover.
  struct Case {
    boost::system::error_code ec;
    F want;
  } cases[] = {
      {errc::make_error_code(errc::too_many_files_open), F::kPause},
      {errc::make_error_code(errc::too_many_files_open_in_system), F::kPause},
      {errc::make_error_code(errc::not_enough_memory), F::kPause},
      {errc::make_error_code(errc::no_buffer_space), F::kPause},
      {errc::make_error_code(errc::connection_aborted), F::kRetry},
      {asio::error::operation_aborted, F::kFatal},
      {errc::make_error_code(errc::bad_file_descriptor), F::kFatal},
      {errc::make_error_code(errc::invalid_argument), F::kFatal},
  };
  for (const auto& c : cases) EXPECT_EQ(net::ClassifyAcceptError(c.ec), c.want) << c.ec.message();

  asio::io_context io;
  net::AcceptBackoff backoff(io.get_executor());
  std::vector<int64_t> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Next().count());
  // Each pause is twice the one before until the cap: 640 would become 1280 and is cut to 1000,
  // where it stays.
  EXPECT_EQ(pauses, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next().count(), 5);
}

TEST(Net, ErrorTextSpellsLowerCase) {
  EXPECT_EQ(net::ErrorText(boost::system::errc::make_error_code(boost::system::errc::connection_refused)),
            "connection refused");
  // The library spells this text with a capital H, so the first letter is lowered here as well,
  // while the rest stays as it is.
  EXPECT_EQ(net::ErrorText(asio::error::host_not_found), "host not found (authoritative)");
}

TEST_F(NetIO, DialConnectsToLiterals) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  // Both spellings of the IPv6 address are tried, but only where the machine has that address.
  if (HaveIPv6Loopback()) {
    hosts.push_back("::1");
    hosts.push_back("[::1]");
  }
  for (const auto& host : hosts) {
    tcp::acceptor acc(io);
    // Listen wants brackets, so both IPv6 spellings listen on the same literal. Dial below gets
    // the host as it stands and must accept it with and without them.
    ASSERT_TRUE(net::Listen(acc, host.find(':') != std::string::npos ? "[::1]" : host, 0).ok());
    const int64_t port = acc.local_endpoint().port();
    // A socket can't exist without an executor, so there is no empty result to start from. The
    // optional is filled inside the coroutine.
    std::optional<base::Result<tcp::socket>> got;
    Run([&]() -> asio::awaitable<void> {
      auto r = co_await net::Dial(host, port, 5s);
      got.emplace(std::move(r));
    });
    ASSERT_TRUE(got->ok()) << host << ": " << got->error().text();
    EXPECT_EQ((*got)->remote_endpoint().port(), port) << host;
  }
}

TEST_F(NetIO, DialRefusedAndBadPort) {
  // A port that refuses is found by letting the kernel assign one and then closing its listener at
  // the end of the block.
  uint16_t closed;
  {
    tcp::acceptor acc(io);
    ASSERT_TRUE(net::Listen(acc, "127.0.0.1", 0).ok());
    closed = acc.local_endpoint().port();
  }  // nothing listens there any more
  const std::string host = "127.0.0.1";
  std::optional<base::Result<tcp::socket>> refused, bad;
  auto start = std::chrono::steady_clock::now();
  Run([&]() -> asio::awaitable<void> {
    auto r = co_await net::Dial(host, closed, 30s);
    refused.emplace(std::move(r));
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a refusal ends the dial, not the time-out";
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");

  Run([&]() -> asio::awaitable<void> {
    // The port must be checked at full width: cut to 16 bits, 65536 would become 0.
    auto r = co_await net::Dial(host, 65536, 1s);
    bad.emplace(std::move(r));
  });
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->error().text(), "dial tcp 127.0.0.1:65536: invalid port");
}

// A listener whose accept queue is full drops new SYNs, so a connect to it
// neither succeeds nor fails. The queue is filled until a probe connect hangs;
// the test is skipped when the kernel never lets one hang.
TEST_F(NetIO, DialTimesOutOnAConnectThatNeverAnswers) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The smallest backlog keeps the number of connections needed to fill the queue low. Nothing
  // ever accepts from this socket, so the queue never drains.
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  // Overwrites the address with the port that the kernel chose. The filling connects below use the
  // same variable.
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  std::vector<int> fillers;
  bool hangs = false;
  for (int i = 0; i < 16 && !hangs; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    // A connect that succeeds at once has taken a place in the queue, so the next one is tried.
    // Any error other than "in progress" ends the search, and hangs stays false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    // Zero from poll means that 300 ms passed with neither a connection nor an error, which is the
    // state the dial needs. Any other answer leads to one more filler, up to 16.
    hangs = poll(&p, 1, 300) == 0;
  }
  if (hangs) {
    const std::string host = "127.0.0.1";
    std::optional<base::Result<tcp::socket>> got;
    Run([&]() -> asio::awaitable<void> {
      // The limit is short because the connect is known to hang. The dial must end by its own
      // time-out and say so in its error.
      auto r = co_await net::Dial(host, port, 200ms);
      got.emplace(std::move(r));
    });
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  }
  for (int fd : fillers) close(fd);
  close(lfd);
  // The skip returns from the test, so it comes after the descriptors are closed.
  if (!hangs) GTEST_SKIP() << "the kernel answers connects to a full accept queue";
}

}  // namespace
