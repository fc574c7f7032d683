// The SOCKS5 exchange of a real socks5::Server on loopback, one client
// connection per input: greeting, username/password, request, reply, relay.
//
// Input: the first byte is the chunk size the client writes with (0: all at
// once); the rest is what the client sends, after which it half-closes and reads
// whatever the server answers. The Authenticator accepts "user"/"pass"; the
// BackendSelector refuses the target host "fail", sends an odd target port to a
// closed local port (connect refused) and anything else to a local echo
// backend, so the relay runs too. The server's time-out is 1 s, so every
// input ends within about a second even when the server waits for more.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common.h"
#include "socks5/socks5.h"

namespace {

using namespace std::chrono_literals;

// An echo server on a loopback port: each connection is served by a thread of
// its own until the peer half-closes (or 3 s of silence), then closed.
class EchoBackend {
 public:
  EchoBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0)
      qvfuzz::Fail("echo backend listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          char buf[4096];
          for (;;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            ssize_t r = ::recv(c, buf, sizeof buf, 0);
            if (r <= 0 || ::send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that is bound but not listening: connects to it are refused.
uint16_t ClosedPort() {
  static int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) qvfuzz::Fail("bind closed port");
    return s;
  }();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class OneUser : public socks5::Authenticator {
 public:
  std::pair<uint64_t, bool> Authenticate(const std::string& username, const std::string& password) override {
    if (username == "user" && password == "pass") return {1, true};
    return {0, false};
  }
};

class Selector : public socks5::BackendSelector {
 public:
  explicit Selector(uint16_t echo) : echo_(echo), closed_(ClosedPort()) {}
  void ReleaseBackend(const std::string&, int64_t, int64_t bytesIn, int64_t bytesOut) override {
    if (bytesIn < 0 || bytesOut < 0) qvfuzz::Fail("negative byte count released");
  }
  base::Result<socks5::Backend> SelectBackend(std::stop_token, const std::string& targetHost,
                                              int64_t targetPort, const std::vector<std::string>&,
                                              const std::vector<std::string>& exclude) override {
    if (targetPort < 0 || targetPort > 65535) qvfuzz::Fail("target port out of range");
    if (targetHost == "fail") return base::Error::New("没有可用的节点");
    // One node per target: once it failed for this client, nothing is left.
    socks5::Backend node = targetPort % 2 == 1 ? socks5::Backend{"closed", "127.0.0.1", closed_}
                                               : socks5::Backend{"echo", "127.0.0.1", echo_};
    for (const auto& tried : exclude) {
      if (tried == node.nodeID) return base::Error::New("没有可用的节点");
    }
    return node;
  }

 private:
  uint16_t echo_;
  uint16_t closed_;
};

struct World {
  World() : guard(io.get_executor()), pool(4) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    server = socks5::NewServer("127.0.0.1", 0, 256, 1, std::make_shared<OneUser>(),
                               std::make_shared<Selector>(echo.port()), qvfuzz::QuietLogger(), io, pool,
                               socks5::UpstreamOptions{.protocol = upstream::Protocol::kRaw});
    std::thread([this] {
      auto r = server->Start(stop.get_token());
      (void)r;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->local_port() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (server->local_port() == 0) qvfuzz::Fail("the SOCKS5 server did not listen");
  }
  // Never destroyed: the process ends with the fuzzer, and tearing the server
  // down while a last connection may still run would only add noise.
  EchoBackend echo;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::stop_source stop;
  std::unique_ptr<socks5::Server> server;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return -1;
  World& w = TheWorld();
  const size_t chunk = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string answer = qvfuzz::Exchange(w.server->local_port(), input, chunk, 3s);
  // The first answer byte of every SOCKS5 message is the version: 5 for the
  // method choice and the reply, 1 for the RFC 1929 status.
  if (!answer.empty() && answer[0] != 5) qvfuzz::Fail("answer does not start with version 5");
  return 0;
}
