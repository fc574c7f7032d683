#include "socks5/relay.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <mutex>

#include "net.h"
#include "socks5/address.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A relay between a blocking test client and a test backend, on real loopback
// sockets; the parameter chooses splice(2) or the copy loop.
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  // Starts the relay with the backend handler; returns the client's socket.
  // beforeRun runs once the relay is spawned and before any of it has run.
  int Start(std::function<void(int)> handler, std::chrono::nanoseconds idle = 0s,
            socks5::detail::RelayMeter* meter = nullptr, const socks5::detail::CopyNotice& onCopy = {},
            const std::function<void()>& beforeRun = {}) {
    backend = std::make_unique<nettest::Backend>(std::move(handler));
    int client = -1;
    {
      tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      client = nettest::Dial("127.0.0.1", acc.local_endpoint().port());
      relayClient.emplace(acc.accept(strand));
    }
    relayBackend.emplace(strand);
    relayBackend->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend->port()));
    // The thread exists before beforeRun: starting one after the descriptors are
    // used up fails under the sanitizers. It runs the relay only once told to.
    std::promise<void> go;
    runner = std::thread([this, ready = go.get_future()]() mutable {
      ready.wait();
      io.run();
    });
    counts = asio::co_spawn(
        strand, socks5::detail::Relay(*relayClient, *relayBackend, idle, GetParam(), meter, onCopy),
        asio::use_future);
    if (beforeRun) beforeRun();
    go.set_value();
    return client;
  }
  socks5::detail::RelayCounts Wait() {
    EXPECT_EQ(counts.wait_for(20s), std::future_status::ready);
    return counts.get();
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
    if (backend) backend->Stop();
  }

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::unique_ptr<nettest::Backend> backend;
  std::optional<tcp::socket> relayClient, relayBackend;
  std::future<socks5::detail::RelayCounts> counts;
  std::thread runner;
};

TEST_P(RelayTest, CountsTheBytesDeliveredEachWay) {
  int fd = Start([](int b) {
    nettest::ReadN(b, 1000);
    nettest::SendAll(b, std::string(5000, 'x'));
  });
  nettest::SendAll(fd, std::string(1000, 'o'));
  EXPECT_EQ(nettest::ReadAll(fd).size(), 5000u);
  close(fd);
  auto c = Wait();
  EXPECT_EQ(c.bytesIn, 5000);
  EXPECT_EQ(c.bytesOut, 1000);
}

TEST_P(RelayTest, BothDirectionsAtOnce) {
  const size_t size = 8 << 20;
  int fd = Start(nettest::Echo);
  std::thread sender([&] {
    std::string chunk(64 << 10, 'e');
    for (size_t sent = 0; sent < size; sent += chunk.size()) nettest::SendAll(fd, chunk);
    shutdown(fd, SHUT_WR);
  });
  std::string back = nettest::ReadAll(fd);
  sender.join();
  close(fd);
  EXPECT_EQ(back.size(), size);
  auto c = Wait();
  EXPECT_EQ(c.bytesIn, static_cast<int64_t>(size));
  EXPECT_EQ(c.bytesOut, static_cast<int64_t>(size));
}

TEST_P(RelayTest, HalfCloseIsPassedOnAndTheOtherWayGoesOn) {
  const std::string answer(200000, 'a');
  int fd = Start([&](int b) {
    std::string q = nettest::ReadAll(b);  // the client's end arrives as the end of stream
    nettest::SendAll(b, q + answer);
  });
  nettest::SendAll(fd, "q?");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(nettest::ReadAll(fd), "q?" + answer);
  close(fd);
  auto c = Wait();
  EXPECT_EQ(c.bytesOut, 2);
  EXPECT_EQ(c.bytesIn, static_cast<int64_t>(answer.size() + 2));
}

TEST_P(RelayTest, BackendThatClosesAtOnce) {
  int fd = Start([](int) {});
  EXPECT_TRUE(nettest::AtEnd(fd)) << "the backend's end reaches the client";
  close(fd);
  auto c = Wait();
  EXPECT_EQ(c.bytesIn, 0);
  EXPECT_EQ(c.bytesOut, 0);
}

TEST_P(RelayTest, SilenceEndsTheRelayAfterTheIdleTimeOut) {
  std::atomic<bool> backendSawEnd{false};
  int fd = Start([&](int b) { backendSawEnd = nettest::AtEnd(b); }, 300ms);
  EXPECT_TRUE(nettest::AtEnd(fd));
  auto c = Wait();
  close(fd);
  EXPECT_EQ(c.bytesIn, 0);
  EXPECT_EQ(c.bytesOut, 0);
  backend->Stop();
  EXPECT_TRUE(backendSawEnd);
}

// ---- the meter

// What a meter was told, report by report.
struct Reports {
  std::vector<std::pair<int64_t, int64_t>> got;  // (in, out) per report
  int64_t in() const {
    int64_t n = 0;
    for (auto& r : got) n += r.first;
    return n;
  }
  int64_t out() const {
    int64_t n = 0;
    for (auto& r : got) n += r.second;
    return n;
  }
};

TEST_P(RelayTest, MeterHearsTheNewsWhileTheRelayRunsAndAtItsEnd) {
  Reports reports;
  socks5::detail::RelayMeter meter;
  meter.interval = 20ms;
  meter.report = [&](int64_t in, int64_t out) {
    reports.got.emplace_back(in, out);
    return true;
  };
  int fd = Start(nettest::Echo, 0s, &meter);
  for (int i = 0; i < 10; ++i) {
    nettest::SendAll(fd, std::string(10000, 'm'));
    EXPECT_EQ(nettest::ReadN(fd, 10000).size(), 10000u);
    std::this_thread::sleep_for(30ms);
  }
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(nettest::AtEnd(fd));
  close(fd);
  auto c = Wait();
  EXPECT_FALSE(c.cut);
  EXPECT_EQ(c.bytesIn, 100000);
  EXPECT_EQ(c.bytesOut, 100000);
  EXPECT_EQ(reports.in(), 100000) << "every byte reported once";
  EXPECT_EQ(reports.out(), 100000);
  EXPECT_GE(reports.got.size(), 5u) << "reports while it ran, not only at the end";
  for (auto& r : reports.got) EXPECT_TRUE(r.first > 0 || r.second > 0) << "no empty reports";
}

TEST_P(RelayTest, MeterRefusalCutsARelayThatKeepsSending) {
  Reports reports;
  socks5::detail::RelayMeter meter;
  meter.interval = 20ms;
  meter.report = [&](int64_t in, int64_t out) {
    reports.got.emplace_back(in, out);
    return reports.out() < 200000;
  };
  std::atomic<bool> backendSawEnd{false};
  int fd = Start(
      [&](int b) {
        char buf[65536];
        while (recv(b, buf, sizeof buf, 0) > 0) {
        }
        backendSawEnd = true;
      },
      0s, &meter);
  // Sends until the relay has returned; a send that finds no room fails after 200 ms.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 10s &&
         counts.wait_for(0s) != std::future_status::ready) {
    nettest::SendAll(fd, std::string(4096, 'k'));
    std::this_thread::sleep_for(1ms);
  }
  auto c = Wait();
  close(fd);
  EXPECT_TRUE(c.cut);
  EXPECT_GE(c.bytesOut, 200000);
  EXPECT_EQ(reports.out(), c.bytesOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  backend->Stop();
  EXPECT_TRUE(backendSawEnd);
}

TEST_P(RelayTest, StopTokenCutsAndTheLastBytesAreReported) {
  Reports reports;
  std::stop_source stop;
  socks5::detail::RelayMeter meter;
  meter.interval = 1h;  // only the end reports
  meter.stop = stop.get_token();
  meter.report = [&](int64_t in, int64_t out) {
    reports.got.emplace_back(in, out);
    return true;
  };
  int fd = Start(nettest::Echo, 0s, &meter);
  nettest::SendAll(fd, std::string(3000, 'z'));
  EXPECT_EQ(nettest::ReadN(fd, 3000).size(), 3000u);
  stop.request_stop();
  auto c = Wait();
  EXPECT_TRUE(nettest::AtEnd(fd));
  close(fd);
  EXPECT_TRUE(c.cut);
  ASSERT_EQ(reports.got.size(), 1u);
  EXPECT_EQ(reports.got[0], std::make_pair(int64_t{3000}, int64_t{3000}));
}

int OpenPipeEnds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

// A direction copies its first bytes and makes its pipe only once it carries
// bulk: a short exchange or an idle relay holds no pipe at all.
TEST_P(RelayTest, MakesItsPipesOnlyForBulk) {
  if (!GetParam()) GTEST_SKIP() << "only a splicing relay makes pipes";
  const int before = OpenPipeEnds();
  int fd = Start([](int b) {
    nettest::ReadN(b, 1000);
    nettest::SendAll(b, std::string(1000, 's'));
    nettest::ReadN(b, 1);
    nettest::SendAll(b, std::string(400000, 'b'));
    nettest::ReadN(b, 1);
  });
  nettest::SendAll(fd, std::string(1000, 'o'));
  EXPECT_EQ(nettest::ReadN(fd, 1000).size(), 1000u);
  EXPECT_EQ(OpenPipeEnds(), before) << "a short exchange is copied";
  nettest::SendAll(fd, "g");
  EXPECT_EQ(nettest::ReadN(fd, 400000).size(), 400000u);
  EXPECT_EQ(OpenPipeEnds(), before + 2) << "the bulk direction splices through one pipe";
  nettest::SendAll(fd, "e");
  nettest::ReadAll(fd);
  close(fd);
  auto c = Wait();
  EXPECT_EQ(c.bytesIn, 401000);
  EXPECT_EQ(c.bytesOut, 1002);
}

// With no descriptor to spare for its pipe, a direction that turns to bulk
// copies on, says why once, and delivers everything all the same.
TEST_P(RelayTest, CopiesWhenItsPipesCannotBeMade) {
  if (!GetParam()) GTEST_SKIP() << "only a splicing relay makes pipes";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens a pipe to probe memory: with every descriptor
  // taken it reports false errors of its own.
  GTEST_SKIP() << "needs every descriptor, which the sanitizer runtime cannot spare";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  std::mutex mu;
  std::vector<std::string> told;
  // A named function: the relay keeps a reference to it.
  socks5::detail::CopyNotice onCopy = [&](const std::string& why) {
    std::lock_guard lock(mu);
    told.push_back(why);
  };
  // Every descriptor below the limit taken but one, which the backend's accept
  // may use: a pipe needs two.
  auto fill = [&] {
    int top = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      top = std::max(top, std::stoi(e.path().filename().string()));
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0 || fd > top) {
        if (fd >= 0) ::close(fd);
        break;
      }
      fillers.push_back(fd);
    }
    int spare = 0;  // the one free descriptor: a hole below top, or top + 1
    if (!fillers.empty()) {
      ::close(fillers.back());
      fillers.pop_back();
    } else {
      spare = 1;
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(top + 1 + spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  };
  int fd = Start(
      [](int b) {
        nettest::ReadN(b, 1001);
        nettest::SendAll(b, std::string(300000, 'x'));
        // Its descriptor stays taken until the client has read everything.
        nettest::ReadN(b, 1);
      },
      0s, nullptr, onCopy, fill);
  nettest::SendAll(fd, std::string(1000, 'o'));
  // The pipe is asked for only once the bulk has begun: by then descriptors the
  // start needed may be free again, so take them, all but one (a pipe needs two).
  for (int more; (more = ::dup(0)) >= 0;) fillers.push_back(more);
  if (!fillers.empty()) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  nettest::SendAll(fd, "g");
  EXPECT_EQ(nettest::ReadN(fd, 300000).size(), 300000u);
  close(fd);
  auto c = Wait();
  setrlimit(RLIMIT_NOFILE, &saved);
  for (int f : fillers) ::close(f);
  EXPECT_EQ(c.bytesIn, 300000);
  EXPECT_EQ(c.bytesOut, 1001);
  std::lock_guard lock(mu);
  ASSERT_EQ(told.size(), 1u) << "only the bulk direction asks for a pipe";
  for (const auto& why : told) EXPECT_TRUE(why.starts_with("pipe2: ")) << why;
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

TEST(Address, IPv6Text) {
  struct Case {
    std::array<uint8_t, 16> b;
    const char* want;
  } cases[] = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, "192.168.1.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:db8:0:1::1"},  // one zero group stays
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       "2001:db8::1:0:0:1"},                                                      // first of equal runs
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},  // the longer run
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(socks5::FormatIPv6(c.b), c.want);

  EXPECT_EQ(socks5::FormatEndpoint(tcp::endpoint(asio::ip::make_address("::1"), 1080)), "[::1]:1080");
  EXPECT_EQ(socks5::FormatEndpoint(tcp::endpoint(asio::ip::make_address("::ffff:10.0.0.2"), 5)),
            "10.0.0.2:5");
  EXPECT_EQ(socks5::FormatEndpoint(tcp::endpoint(asio::ip::make_address("10.0.0.2"), 5)), "10.0.0.2:5");
}

}  // namespace
