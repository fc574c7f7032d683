// Floods against a running scheduler and the probes that measure what a
// legitimate client sees meanwhile, for bench/flood.sh. Loopback only.
//
//   qv_flood phase --socks PORT --api PORT --user U --pass P --fresh-prefix X --fresh-pass P
//                  --fresh-from N --fresh-to M --secs S [--flood KIND] [--clients N] [--ramp S]
//
// For S seconds it runs one flood (KIND, default none) and, at the same time, four probes, each
// one client doing one thing after the other from 127.0.0.1:
//   login   connect, greeting, login as U (its password verified a moment ago: the credential
//           cache answers), CONNECT to 127.0.0.1:80 (the node is an echo), 4-byte echo, close;
//           the login is timed from the connect to the login's status, the cycle to the echo
//   fresh   the same login as users X<N>, X<N+1>, ... (created beforehand with password P and
//           never logged in before: no cache entry, so each login runs bcrypt); ends at X<M>
//   health  GET /health on a fresh connection (Connection: close), timed to the end of the answer;
//           a connection that the server closes without an answer counts as refused
// Floods:
//   wrongpass  N (default 64) clients, client i from 127.0.1.(i+1), each repeating connect,
//              greeting, login as U with a wrong password, read the status, close
//   abandon    greeting and a wrong password for U written in one go and the connection closed at
//              once, without reading, from 127.0.2.1 by N (default 2) threads, at --rate R
//              per second in all (default 0: as fast as they manage)
//   slowhttp   N (default 10000) clients spread over 127.0.0.2..127.0.0.200, each sending one byte
//              of a request header every 10 s; a client whose connection is closed connects again
//              after 1 s. Connections are opened over the first --ramp seconds (default 5).
// A flood runs --warm seconds (default 10) before the probes start, so that they see its steady
// state (for wrong passwords: after the throttle has caught up with the flooding addresses).
// Prints one line of "key value" pairs: the flood's rate and the probes' p50/p99 (ms), counts and
// failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void RaiseLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// A blocking TCP connection to 127.0.0.1:port from `source` (any port), with
// send and receive time-outs; -1 when it fails.
int Dial(int port, const char* source = nullptr, std::chrono::milliseconds timeout = 30s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (source != nullptr) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source, &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadN(int fd, char* p, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t r = recv(fd, p + off, n - off, 0);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

std::string LoginBytes(const std::string& user, const std::string& pass) {
  std::string m = {5, 1, 2, 1};
  m += static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass;
  return m;
}

// The RFC 1929 status of one login on fd (greeting and login sent in one write);
// -1 when the exchange broke.
int Login(int fd, const std::string& user, const std::string& pass) {
  if (!SendAll(fd, LoginBytes(user, pass))) return -1;
  char r[4];
  if (!ReadN(fd, r, 4) || r[0] != 5 || r[1] != 2) return -1;
  return static_cast<unsigned char>(r[3]);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Samples {
  std::vector<double> ms;
  int failed = 0;
  std::map<std::string, int> why;  // the failures by the step that broke
  void Fail(const char* step) {
    ++failed;
    ++why[step];
  }
  std::string Why() const {
    std::string out;
    for (const auto& [step, n] : why) out += (out.empty() ? "" : ",") + step + ":" + std::to_string(n);
    return out.empty() ? "-" : out;
  }
  double Pct(double p) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    size_t i = std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())));
    return ms[i];
  }
};

struct Options {
  int socks = 0, api = 0;
  std::string user, pass, freshPrefix, freshPass;
  int freshFrom = 0, freshTo = 0;
  int secs = 10;
  std::string flood = "none";
  int clients = -1;
  int ramp = 5;
  int warm = 10;  // seconds the flood runs before the probes start
  int rate = 0;   // abandoned logins per second; 0: as fast as the threads go
};

// One legitimate tunnel: the login's time and the whole cycle's time; null, or
// the step that failed.
const char* Tunnel(const Options& o, const std::string& user, const std::string& pass, double& loginMs,
                   double& cycleMs) {
  const auto t0 = Clock::now();
  int fd = Dial(o.socks);
  if (fd < 0) return "connect";
  const int status = Login(fd, user, pass);
  loginMs = Ms(Clock::now() - t0);
  bool ok = status == 0;
  if (!ok) {
    close(fd);
    return status < 0 ? (loginMs >= 29000 ? "login-timeout" : "login-closed") : "login-refused";
  }
  {
    // As ordinary clients do: the data only after the CONNECT's reply.
    char r[10];
    ok = SendAll(fd, std::string{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) && ReadN(fd, r, 10) && r[1] == 0 &&
         SendAll(fd, "ping") && ReadN(fd, r, 4) && std::string(r, 4) == "ping";
  }
  cycleMs = Ms(Clock::now() - t0);
  close(fd);
  return ok ? nullptr : "connect-or-echo";
}

// GET /health on a fresh connection: true with its time when answered 200.
bool Health(int port, double& ms) {
  const auto t0 = Clock::now();
  int fd = Dial(port, nullptr, 10s);
  if (fd < 0) return false;
  bool ok = SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  for (ssize_t n; ok && (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  ms = Ms(Clock::now() - t0);
  return got.starts_with("HTTP/1.1 200");
}

// Slow HTTP clients on one io_context: a header byte every 10 s, reconnecting
// 1 s after the server closes a connection.
class SlowHttp {
 public:
  SlowHttp(asio::io_context& io, int port, int n, int rampSecs) : io_(io), port_(port) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_shared<Client>(io_);
      c->source = asio::ip::make_address_v4("127.0.0." + std::to_string(2 + i % 199));
      clients_.push_back(c);
      const auto at = std::chrono::milliseconds(static_cast<int64_t>(rampSecs) * 1000 * i / std::max(1, n));
      c->timer.expires_after(at);
      c->timer.async_wait([this, c](boost::system::error_code ec) {
        if (!ec) Open(c);
      });
    }
  }
  int open() const { return open_; }
  int64_t connects() const { return connects_; }
  int64_t closedByServer() const { return closed_; }
  void Stop() {
    asio::post(io_, [this] {
      stopped_ = true;
      for (auto& c : clients_) {
        boost::system::error_code ec;
        c->timer.cancel();
        c->sock.close(ec);
      }
    });
  }

 private:
  struct Client {
    explicit Client(asio::io_context& io) : sock(io), timer(io) {}
    tcp::socket sock;
    asio::steady_timer timer;
    asio::ip::address_v4 source;
    char sink[256];
    size_t sent = 0;
    bool up = false;
  };
  static constexpr const char* kHeader =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaa";

  void Open(const std::shared_ptr<Client>& c) {
    if (stopped_) return;
    boost::system::error_code ec;
    c->sock.close(ec);
    c->sock.open(tcp::v4(), ec);
    if (!ec) c->sock.bind({c->source, 0}, ec);
    if (ec) return Retry(c);
    ++connects_;
    c->sock.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)},
                          [this, c](boost::system::error_code ec) {
                            if (ec) return Retry(c);
                            c->up = true;
                            c->sent = 0;
                            ++open_;
                            Read(c);
                            Trickle(c);
                          });
  }
  void Down(const std::shared_ptr<Client>& c) {
    if (!c->up) return;
    c->up = false;
    --open_;
    ++closed_;
    c->timer.cancel();
    Retry(c);
  }
  void Retry(const std::shared_ptr<Client>& c) {
    if (stopped_) return;
    c->timer.expires_after(1s);
    c->timer.async_wait([this, c](boost::system::error_code ec) {
      if (!ec) Open(c);
    });
  }
  // The server only ever answers by closing (or with an error page): either
  // ends this connection.
  void Read(const std::shared_ptr<Client>& c) {
    c->sock.async_read_some(asio::buffer(c->sink), [this, c](boost::system::error_code ec, size_t) {
      if (ec) return Down(c);
      Read(c);
    });
  }
  void Trickle(const std::shared_ptr<Client>& c) {
    if (!c->up || stopped_) return;
    const size_t len = std::strlen(kHeader);
    const char* byte = kHeader + std::min(c->sent, len - 1);
    ++c->sent;
    boost::system::error_code ec;
    c->sock.send(asio::buffer(byte, 1), 0, ec);
    if (ec) return;  // the read sees the end
    c->timer.expires_after(10s);
    c->timer.async_wait([this, c](boost::system::error_code ec) {
      if (!ec) Trickle(c);
    });
  }

  asio::io_context& io_;
  const int port_;
  std::vector<std::shared_ptr<Client>> clients_;
  bool stopped_ = false;
  int open_ = 0;
  int64_t connects_ = 0;
  int64_t closed_ = 0;
};

int Phase(const Options& o) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> floodDone{0}, floodOther{0};
  std::vector<std::thread> flood;
  std::unique_ptr<asio::io_context> slowIo;
  std::unique_ptr<SlowHttp> slow;
  std::thread slowThread;
  const std::string wrong = "not-the-password";
  if (o.flood == "wrongpass") {
    const int n = o.clients > 0 ? o.clients : 64;
    for (int i = 0; i < n; ++i) {
      flood.emplace_back([&, i] {
        const std::string src = "127.0.1." + std::to_string(1 + i % 250);
        while (!stop) {
          int fd = Dial(o.socks, src.c_str(), 40s);
          if (fd < 0) {
            ++floodOther;
            std::this_thread::sleep_for(10ms);
            continue;
          }
          (Login(fd, o.user, wrong) == 1 ? floodDone : floodOther)++;
          close(fd);
        }
      });
    }
  } else if (o.flood == "abandon") {
    const int n = o.clients > 0 ? o.clients : 2;
    for (int i = 0; i < n; ++i) {
      flood.emplace_back([&, n] {
        const std::string bytes = LoginBytes(o.user, wrong);
        const auto every = o.rate > 0 ? std::chrono::nanoseconds(1'000'000'000LL * n / o.rate) : 0ns;
        auto next = Clock::now();
        while (!stop) {
          if (o.rate > 0) {
            next += every;
            std::this_thread::sleep_until(next);
          }
          int fd = Dial(o.socks, "127.0.2.1", 5s);
          if (fd < 0) {
            ++floodOther;
            continue;
          }
          (SendAll(fd, bytes) ? floodDone : floodOther)++;
          close(fd);
        }
      });
    }
  } else if (o.flood == "slowhttp") {
    slowIo = std::make_unique<asio::io_context>(1);
    slow = std::make_unique<SlowHttp>(*slowIo, o.api, o.clients > 0 ? o.clients : 10000, o.ramp);
    slowThread = std::thread([&] { slowIo->run(); });
    std::this_thread::sleep_for(std::chrono::seconds(o.ramp));
  } else if (o.flood != "none") {
    std::fprintf(stderr, "unknown flood %s\n", o.flood.c_str());
    return 2;
  }
  if (o.flood != "none") std::this_thread::sleep_for(std::chrono::seconds(o.warm));
  const int64_t floodStart = floodDone;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.secs);

  Samples login, cycle, fresh, health;
  int freshUsed = 0;
  std::thread tLogin([&] {
    while (Clock::now() < end) {
      double l = 0, c = 0;
      if (const char* why = Tunnel(o, o.user, o.pass, l, c)) {
        login.Fail(why);
        std::this_thread::sleep_for(10ms);
      } else {
        login.ms.push_back(l);
        cycle.ms.push_back(c);
      }
    }
  });
  std::thread tFresh([&] {
    for (int i = o.freshFrom; i < o.freshTo && Clock::now() < end; ++i) {
      double l = 0, c = 0;
      ++freshUsed;
      if (const char* why = Tunnel(o, o.freshPrefix + std::to_string(i), o.freshPass, l, c))
        fresh.Fail(why);
      else
        fresh.ms.push_back(l);
    }
  });
  std::thread tHealth([&] {
    while (Clock::now() < end) {
      double ms = 0;
      if (Health(o.api, ms))
        health.ms.push_back(ms);
      else {
        ++health.failed;
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  int slowOpen = -1;
  if (slow) {
    std::this_thread::sleep_for(std::chrono::seconds(o.secs / 2));
    std::promise<int> p;
    asio::post(*slowIo, [&] { p.set_value(slow->open()); });
    slowOpen = p.get_future().get();
  }
  tLogin.join();
  tFresh.join();
  tHealth.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t floodN = floodDone - floodStart;
  stop = true;
  for (auto& t : flood) t.join();
  int64_t slowConnects = 0, slowClosed = 0;
  if (slow) {
    slowConnects = slow->connects();
    slowClosed = slow->closedByServer();
    slow->Stop();
    slowIo->stop();
    slowThread.join();
  }
  std::printf(
      "flood %s flood_per_s %.0f flood_other %lld slow_open %d slow_connects %lld slow_closed %lld "
      "login_p50 %.2f login_p99 %.2f login_n %zu login_failed %d cycle_p50 %.2f cycle_p99 %.2f "
      "fresh_p50 %.2f fresh_p99 %.2f fresh_n %zu fresh_failed %d fresh_used %d "
      "health_p50 %.2f health_p99 %.2f health_n %zu health_refused %d login_why %s fresh_why %s\n",
      o.flood.c_str(), static_cast<double>(floodN) / secs, static_cast<long long>(floodOther.load()),
      slowOpen, static_cast<long long>(slowConnects), static_cast<long long>(slowClosed), login.Pct(0.5),
      login.Pct(0.99), login.ms.size(), login.failed, cycle.Pct(0.5), cycle.Pct(0.99), fresh.Pct(0.5),
      fresh.Pct(0.99), fresh.ms.size(), fresh.failed, freshUsed, health.Pct(0.5), health.Pct(0.99),
      health.ms.size(), health.failed, login.Why().c_str(), fresh.Why().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseLimit();
  if (argc < 2 || std::string(argv[1]) != "phase") {
    std::fprintf(stderr,
                 "usage: qv_flood phase --socks PORT --api PORT ... (see the top of bench/flood.cc)\n");
    return 2;
  }
  Options o;
  std::map<std::string, std::string> kv;
  for (int i = 2; i + 1 < argc; i += 2) kv[argv[i]] = argv[i + 1];
  auto num = [&](const char* k, int def) { return kv.contains(k) ? std::stoi(kv[k]) : def; };
  o.socks = num("--socks", 0);
  o.api = num("--api", 0);
  o.user = kv["--user"];
  o.pass = kv["--pass"];
  o.freshPrefix = kv["--fresh-prefix"];
  o.freshPass = kv["--fresh-pass"];
  o.freshFrom = num("--fresh-from", 0);
  o.freshTo = num("--fresh-to", 0);
  o.secs = num("--secs", 10);
  o.flood = kv.contains("--flood") ? kv["--flood"] : "none";
  o.clients = num("--clients", -1);
  o.ramp = num("--ramp", 5);
  o.warm = num("--warm", 10);
  o.rate = num("--rate", 0);
  if (o.socks == 0 || o.api == 0 || o.user.empty()) {
    std::fprintf(stderr, "--socks, --api and --user are needed\n");
    return 2;
  }
  return Phase(o);
}
