// Load client and loopback backend for bench/compare.sh. Every socket is on 127.0.0.1.
//
//   qv_load serve PORT [THREADS]
//       The backend (origin) on 127.0.0.1:PORT. The first byte a connection sends picks its role:
//       'D' floods the connection with data (download), 'U' reads and discards (upload), 'E' gets
//       its 4 bytes back and then the end of the stream (the backend closes first), anything else
//       is echoed back, that first byte included.
//   qv_load stream TARGET_PORT [PROXY] --dir down|up --streams N --warm S --secs S
//       N streams to the backend, straight or through a SOCKS5 proxy; prints the bytes moved per
//       second inside the window that starts after the warm-up, counted where the bytes are read
//       (down) or written (up; after the warm-up every buffer on the way is full, so writes run at
//       the rate the far end drains them). Prints "gbps X".
//   qv_load cycles TARGET_PORT [PROXY] --clients N --secs S [--close server|client]
//       N clients, each repeating one full cycle: connect, (greeting, login, CONNECT,) one 4-byte
//       request and its answer, close. With --close server (the default) the backend answers "Echo"
//       and closes, and the cycle ends when the client has read that end; with --close client it
//       echoes "ping" and the client closes first. Prints "rate R p50_ms A p99_ms B ok K failed F".
//   qv_load idle TARGET_PORT [PROXY] --counts C1,C2,... --pids P1,P2,... [--in-flight N]
//       Opens relays one after another (at most N between connect and echo at once) and keeps them
//       open, idle but for one byte each way every 10 s (so that idle time-outs do not end them).
//       When C1, C2, ... relays are open it waits a moment and prints the resident memory that the
//       processes P1, P2, ... and all their descendants gained since before the first relay, per
//       relay: "relays C kib_per_relay X rss_kib Y". Then it exits and the kernel closes everything.
//   PROXY is --socks PORT [--user U --pass P]: without --user the greeting offers "no
//   authentication" only, with it username/password only.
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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBulk = 256 * 1024;

void RaiseLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "qv_load: %s\n", msg.c_str());
  std::exit(2);
}

struct Options {
  int target = 0;
  int socks = 0;
  std::string user, pass;
  std::string dir = "down";
  std::string close = "server";
  int streams = 1, clients = 64, inFlight = 64;
  double warm = 0.5, secs = 2;
  std::vector<int> counts;
  std::vector<int> pids;
};

std::vector<int> IntList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ','))
    if (!part.empty()) out.push_back(std::stoi(part));
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 3) Die("missing TARGET_PORT");
  o.target = std::stoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) Die("missing value for " + k);
    std::string v = argv[++i];
    if (k == "--socks")
      o.socks = std::stoi(v);
    else if (k == "--user")
      o.user = v;
    else if (k == "--pass")
      o.pass = v;
    else if (k == "--dir")
      o.dir = v;
    else if (k == "--close")
      o.close = v;
    else if (k == "--streams")
      o.streams = std::stoi(v);
    else if (k == "--clients")
      o.clients = std::stoi(v);
    else if (k == "--in-flight")
      o.inFlight = std::stoi(v);
    else if (k == "--warm")
      o.warm = std::stod(v);
    else if (k == "--secs")
      o.secs = std::stod(v);
    else if (k == "--counts")
      o.counts = IntList(v);
    else if (k == "--pids")
      o.pids = IntList(v);
    else
      Die("unknown option " + k);
  }
  if (o.close != "server" && o.close != "client") Die("--close is server or client");
  return o;
}

// ---- blocking client side (stream, cycles) ----

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client's side of a SOCKS5 session up to the CONNECT reply, one message at a time as
// ordinary clients send them.
bool SocksHandshake(int fd, const Options& o) {
  const bool auth = !o.user.empty();
  const unsigned char greet[3] = {5, 1, static_cast<unsigned char>(auth ? 2 : 0)};
  unsigned char r[2];
  if (!WriteFull(fd, greet, 3) || !ReadFull(fd, r, 2) || r[0] != 5 || r[1] != greet[2]) return false;
  if (auth) {
    std::string m = {1, static_cast<char>(o.user.size())};
    m += o.user;
    m += static_cast<char>(o.pass.size());
    m += o.pass;
    if (!WriteFull(fd, m.data(), m.size()) || !ReadFull(fd, r, 2) || r[1] != 0) return false;
  }
  const unsigned char req[10] = {5,
                                 1,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(o.target >> 8),
                                 static_cast<unsigned char>(o.target & 0xff)};
  unsigned char head[4];
  if (!WriteFull(fd, req, sizeof req) || !ReadFull(fd, head, 4) || head[1] != 0) return false;
  size_t rest = 0;
  if (head[3] == 1)
    rest = 4 + 2;
  else if (head[3] == 4)
    rest = 16 + 2;
  else if (head[3] == 3) {
    unsigned char len;
    if (!ReadFull(fd, &len, 1)) return false;
    rest = len + 2u;
  } else
    return false;
  unsigned char addr[300];
  return ReadFull(fd, addr, rest);
}

int Open(const Options& o) {
  int fd = Dial(o.socks ? o.socks : o.target);
  if (fd < 0) return -1;
  if (o.socks && !SocksHandshake(fd, o)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Stream(const Options& o) {
  const bool down = o.dir == "down";
  std::vector<int> fds;
  for (int i = 0; i < o.streams; ++i) {
    int fd = Open(o);
    if (fd < 0) Die("stream " + std::to_string(i) + " did not open");
    // Bulk streams run without the send/receive time-outs of the handshake.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    const char role = down ? 'D' : 'U';
    if (!WriteFull(fd, &role, 1)) Die("stream " + std::to_string(i) + " failed at once");
    fds.push_back(fd);
  }
  std::atomic<uint64_t> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      std::vector<char> buf(kBulk, 'x');
      while (!stop.load(std::memory_order_relaxed)) {
        ssize_t n =
            down ? ::recv(fd, buf.data(), buf.size(), 0) : ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        total.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warm));
  const uint64_t c0 = total.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.secs));
  const uint64_t c1 = total.load();
  const auto t1 = Clock::now();
  stop = true;
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("gbps %.3f\n", static_cast<double>(c1 - c0) * 8 / secs / 1e9);
  return c1 > c0 ? 0 : 1;
}

int Cycles(const Options& o) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ok{0}, failed{0};
  std::vector<std::vector<float>> lat(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = lat[static_cast<size_t>(i)];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        bool good = false;
        int fd = Open(o);
        if (fd >= 0) {
          char echo[5];
          if (o.close == "server") {
            // The answer, then the end of the stream that the backend's close sends on.
            good = WriteFull(fd, "Echo", 4) && ReadFull(fd, echo, 4) && std::memcmp(echo, "Echo", 4) == 0 &&
                   ::recv(fd, echo, 1, 0) == 0;
          } else {
            good = WriteFull(fd, "ping", 4) && ReadFull(fd, echo, 4) && std::memcmp(echo, "ping", 4) == 0;
          }
          ::close(fd);
        }
        const auto t1 = Clock::now();
        if (good) {
          ++ok;
          mine.push_back(std::chrono::duration<float, std::milli>(t1 - t0).count());
        } else {
          ++failed;
          // A refused cycle returns at once; do not spin on it.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.secs));
  stop = true;
  for (auto& t : threads) t.join();
  // The rate counts every cycle that was started inside the window and finished.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    return static_cast<double>(
        all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))]);
  };
  std::printf("rate %.1f p50_ms %.3f p99_ms %.3f ok %lld failed %lld\n",
              static_cast<double>(ok.load()) / secs, pct(0.50), pct(0.99), static_cast<long long>(ok.load()),
              static_cast<long long>(failed.load()));
  return ok > 0 ? 0 : 1;
}

// ---- resident memory of a process tree ----

std::map<int, int> ParentsOfAll() {
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    if (rest >> state >> ppid) parent[std::stoi(name)] = ppid;
  }
  return parent;
}

long RssKib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long TreeRssKib(const std::vector<int>& roots) {
  auto parent = ParentsOfAll();
  std::set<int> tree(roots.begin(), roots.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, pp] : parent)
      if (tree.count(pp) && tree.insert(pid).second) grew = true;
  }
  long sum = 0;
  for (int pid : tree) sum += RssKib(pid);
  return sum;
}

// ---- idle relays (asio, one thread) ----

struct IdleState {
  Options o;
  int opened = 0, failed = 0, inFlight = 0;
};

asio::awaitable<bool> AsyncHandshake(tcp::socket& s, const Options& o) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (o.socks) {
    const bool auth = !o.user.empty();
    unsigned char greet[3] = {5, 1, static_cast<unsigned char>(auth ? 2 : 0)};
    unsigned char r[2];
    if (std::get<0>(co_await asio::async_write(s, asio::buffer(greet), tok))) co_return false;
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(r), tok)) || r[1] != greet[2]) co_return false;
    if (auth) {
      std::string m = {1, static_cast<char>(o.user.size())};
      m += o.user;
      m += static_cast<char>(o.pass.size());
      m += o.pass;
      if (std::get<0>(co_await asio::async_write(s, asio::buffer(m), tok))) co_return false;
      if (std::get<0>(co_await asio::async_read(s, asio::buffer(r), tok)) || r[1] != 0) co_return false;
    }
    unsigned char req[10] = {5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<unsigned char>(o.target >> 8),
                             static_cast<unsigned char>(o.target & 0xff)};
    unsigned char head[4];
    if (std::get<0>(co_await asio::async_write(s, asio::buffer(req), tok))) co_return false;
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(head), tok)) || head[1] != 0) co_return false;
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (head[3] == 3) {
      unsigned char len;
      if (std::get<0>(co_await asio::async_read(s, asio::buffer(&len, 1), tok))) co_return false;
      rest = len + 2u;
    }
    if (rest == 0) co_return false;
    unsigned char addr[300];
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(addr, rest), tok))) co_return false;
  }
  char echo[4];
  if (std::get<0>(co_await asio::async_write(s, asio::buffer("ping", 4), tok))) co_return false;
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(echo), tok))) co_return false;
  co_return std::memcmp(echo, "ping", 4) == 0;
}

asio::awaitable<void> KeepAlive(std::shared_ptr<tcp::socket> s) {
  asio::steady_timer t(s->get_executor());
  for (;;) {
    t.expires_after(std::chrono::seconds(10));
    co_await t.async_wait(asio::use_awaitable);
    char b = 'k';
    auto tok = asio::as_tuple(asio::use_awaitable);
    if (std::get<0>(co_await asio::async_write(*s, asio::buffer(&b, 1), tok))) co_return;
    if (std::get<0>(co_await asio::async_read(*s, asio::buffer(&b, 1), tok))) co_return;
  }
}

asio::awaitable<void> IdleOne(IdleState& st, std::function<void()>& next) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<tcp::socket>(ex);
  const int port = st.o.socks ? st.o.socks : st.o.target;
  auto [ec] =
      co_await s->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                asio::as_tuple(asio::use_awaitable));
  bool good = !ec && co_await AsyncHandshake(*s, st.o);
  --st.inFlight;
  if (good) {
    ++st.opened;
    asio::co_spawn(ex, KeepAlive(s), asio::detached);
  } else {
    ++st.failed;
  }
  next();
}

int Idle(const Options& o) {
  if (o.counts.empty()) Die("--counts is required");
  asio::io_context io;
  IdleState st;
  st.o = o;
  const long base = TreeRssKib(o.pids);
  size_t stage = 0;
  std::function<void()> next;
  asio::steady_timer settle(io);
  next = [&] {
    // Launch until the next checkpoint is covered; when it is reached, settle and sample.
    if (stage >= o.counts.size()) return;
    const int want = o.counts[stage];
    if (st.opened >= want) {
      if (st.inFlight > 0) return;
      settle.expires_after(std::chrono::milliseconds(1500));
      settle.async_wait([&](boost::system::error_code) {
        const long rss = TreeRssKib(o.pids);
        std::printf("relays %d kib_per_relay %.2f rss_kib %ld failed %d\n", st.opened,
                    static_cast<double>(rss - base) / st.opened, rss, st.failed);
        std::fflush(stdout);
        ++stage;
        if (stage >= o.counts.size()) {
          io.stop();
          return;
        }
        next();
      });
      return;
    }
    // Too many failures: report what is open now and end.
    if (st.failed > 100 && st.inFlight == 0) {
      const long rss = TreeRssKib(o.pids);
      std::printf("relays %d kib_per_relay %.2f rss_kib %ld failed %d (stopped: wanted %d)\n", st.opened,
                  st.opened ? static_cast<double>(rss - base) / st.opened : 0.0, rss, st.failed, want);
      std::fflush(stdout);
      io.stop();
      return;
    }
    while (st.inFlight < o.inFlight && st.opened + st.inFlight < want && st.failed <= 100) {
      ++st.inFlight;
      asio::co_spawn(io, IdleOne(st, next), asio::detached);
    }
  };
  asio::post(io, next);
  io.run();
  std::fflush(stdout);
  // Every relay ends with the process.
  _exit(0);
}

// ---- backend ----

asio::awaitable<void> Serve(tcp::socket s) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  char small[4096];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(small), tok);
  if (ec || n == 0) co_return;
  if (small[0] == 'D') {
    static const std::vector<char> data(kBulk, 'd');
    for (;;) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(data), tok);
      if (wec) co_return;
    }
  }
  if (small[0] == 'E') {
    // One answer and the end: the backend closes first, as an HTTP/1.0 origin does (4 bytes in all).
    size_t got = n;
    while (got < 4) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(small + got, sizeof small - got), tok);
      if (rec) co_return;
      got += r;
    }
    co_await asio::async_write(s, asio::buffer(small, got), tok);
    boost::system::error_code sec;
    s.shutdown(tcp::socket::shutdown_send, sec);
    co_return;
  }
  if (small[0] == 'U') {
    std::unique_ptr<char[]> buf(new char[kBulk]);
    for (;;) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf.get(), kBulk), tok);
      if (rec) co_return;
    }
  }
  for (;;) {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(small, n), tok);
    if (wec) co_return;
    auto [rec, r] = co_await s.async_read_some(asio::buffer(small), tok);
    if (rec) co_return;
    n = r;
  }
}

int ServeMain(int port, int threads) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acc(*ios[0]);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  // One acceptor hands the connections round-robin to io_contexts of one thread each, so that
  // every connection lives on one thread and bulk streams spread over all of them.
  std::function<void(size_t)> accept = [&](size_t k) {
    acc.async_accept(*ios[k % ios.size()], [&, k](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        auto ex = s.get_executor();
        asio::co_spawn(ex, Serve(std::move(s)), asio::detached);
      }
      accept(k + 1);
    });
  };
  accept(0);
  std::vector<std::thread> ts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.emplace_back(io->get_executor());
  for (size_t i = 1; i < ios.size(); ++i) ts.emplace_back([&, i] { ios[i]->run(); });
  ios[0]->run();
  for (auto& t : ts) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseLimit();
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) Die("usage: qv_load serve|stream|cycles|idle ...");
  const std::string cmd = argv[1];
  if (cmd == "serve") {
    if (argc < 3) Die("usage: qv_load serve PORT [THREADS]");
    return ServeMain(std::stoi(argv[2]), argc > 3 ? std::stoi(argv[3]) : 8);
  }
  Options o = Parse(argc, argv);
  if (cmd == "stream") return Stream(o);
  if (cmd == "cycles") return Cycles(o);
  if (cmd == "idle") return Idle(o);
  Die("unknown command " + cmd);
}
