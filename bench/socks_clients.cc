// Many SOCKS5 clients at once against a running scheduler, or the echo node they
// reach through it.
//
//   socks_clients echo PORT
//       an echo server on 127.0.0.1:PORT (the node)
//   socks_clients clients PROXY_PORT[,PORT...] USER PASS N HOLD_SECONDS [IN_FLIGHT [DEADLINE_SECONDS]]
//       N clients on 127.0.0.1:PROXY_PORT (client i on the i-th port of the list,
//       round robin, when several are given): each logs in, asks for CONNECT, sends
//       "ping" and reads it back; all stay open until every client has either
//       got its echo or failed, then HOLD_SECONDS longer. At most IN_FLIGHT
//       clients (default: all) are between connect and echo at once, so that a
//       burst of logins (bcrypt) does not outrun the handshake deadline; a client
//       not through within DEADLINE_SECONDS (default 120) fails. Prints the
//       most relays that were open (echo done, not yet closed) at once.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void RaiseLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

asio::awaitable<void> Echo(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> EchoServer(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(a.get_executor(), Echo(std::move(s)), asio::detached);
  }
}

struct Shared {
  std::atomic<int> ok{0}, failed{0}, done{0};
  int open = 0, peakOpen = 0;  // relays through (echo read) and still held
  int n = 0;
  int inFlight = 0;  // clients between connect and echo
  int limit = 0;
  std::chrono::seconds deadline{120};          // from connect to echo, per client
  std::vector<std::function<void()>> waiting;  // clients waiting for a slot
};

asio::awaitable<void> Client(int port, std::string user, std::string pass, Shared& sh,
                             asio::steady_timer& release) {
  bool good = false;
  auto ex = co_await asio::this_coro::executor;
  if (sh.inFlight >= sh.limit) {
    asio::steady_timer slot(ex, asio::steady_timer::time_point::max());
    sh.waiting.push_back([&slot] { slot.cancel(); });
    boost::system::error_code wec;
    co_await slot.async_wait(asio::redirect_error(asio::use_awaitable, wec));
  }
  ++sh.inFlight;
  tcp::socket s(ex);
  // A client the service never answers (its accept queue stalled) fails at its
  // deadline instead of holding the run.
  asio::steady_timer deadline(ex, sh.deadline);
  deadline.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.close(ec);
  });
  try {
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                             asio::use_awaitable);
    std::string msg = {5, 1, 2};
    msg += std::string{1, static_cast<char>(user.size())} + user + static_cast<char>(pass.size()) + pass;
    const std::string host = "bench.test";
    msg += std::string{5, 1, 0, 3} + static_cast<char>(host.size()) + host + std::string{0, 80};
    msg += "ping";
    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    char reply[2 + 2 + 10 + 4];
    co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
    good = reply[1] == 2 && reply[3] == 0 && reply[5] == 0 && std::string(reply + 14, 4) == "ping";
  } catch (const std::exception&) {
  }
  deadline.cancel();
  (good ? sh.ok : sh.failed)++;
  if (good) sh.peakOpen = std::max(sh.peakOpen, ++sh.open);
  ++sh.done;
  --sh.inFlight;
  if (!sh.waiting.empty()) {
    auto next = std::move(sh.waiting.back());
    sh.waiting.pop_back();
    next();
  }
  // Hold the connection until every client is through.
  boost::system::error_code ec;
  co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (good) --sh.open;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseLimit();
  if (argc == 3 && std::string(argv[1]) == "echo") {
    asio::io_context io;
    tcp::acceptor a(io,
                    {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[2]))});
    a.listen(8192);
    asio::co_spawn(io, EchoServer(a), asio::detached);
    io.run();
    return 0;
  }
  if (argc < 7 || argc > 9 || std::string(argv[1]) != "clients") {
    std::cerr << "usage: socks_clients echo PORT | clients PROXY_PORT[,PORT...] USER PASS N HOLD_SECONDS "
                 "[IN_FLIGHT [DEADLINE_SECONDS]]\n";
    return 2;
  }
  std::vector<int> ports;
  for (std::string list = argv[2]; !list.empty();) {
    const auto comma = list.find(',');
    ports.push_back(std::stoi(list.substr(0, comma)));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  Shared sh;
  sh.n = std::stoi(argv[5]);
  const int hold = std::stoi(argv[6]);
  sh.limit = argc >= 8 ? std::stoi(argv[7]) : sh.n;
  if (argc == 9) sh.deadline = std::chrono::seconds(std::stoi(argv[8]));
  asio::io_context io;
  asio::steady_timer release(io, asio::steady_timer::time_point::max());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < sh.n; ++i)
    asio::co_spawn(io, Client(ports[static_cast<size_t>(i) % ports.size()], argv[3], argv[4], sh, release),
                   asio::detached);
  std::thread progress([&] {
    while (sh.done < sh.n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("clients=%d ok=%d failed=%d all_through_after=%.1fs\n", sh.n, sh.ok.load(), sh.failed.load(),
                secs);
    std::fflush(stdout);
    std::fflush(stdout);
  });
  // After everyone is through, keep the connections open for `hold` seconds.
  std::thread holder([&] {
    while (sh.done < sh.n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    asio::post(io, [&] { release.cancel(); });
  });
  io.run();
  progress.join();
  holder.join();
  std::printf("relays_open_at_once=%d\n", sh.peakOpen);
  return sh.ok == sh.n ? 0 : 1;
}
