// Blocking loopback sockets for the tests: small backends, clients, byte helpers.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// "05 01 02" -> the three bytes.
inline std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline void SetRecvTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connected socket to ip:port (IPv4 or IPv6 literal), or -1.
inline int Dial(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  SetRecvTimeout(fd, std::chrono::seconds(10));
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Up to n bytes: fewer when the stream ends, fails or the receive time-out passes.
inline std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Everything until the end of the stream (or an error or time-out).
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True when the next read reports the end of the stream (or a reset) with no byte.
inline bool AtEnd(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Connections the kernel has completed for the IPv4 listeners on `port` that no
// accept has taken yet (the listeners' rx_queue in /proc/net/tcp); -1 when none
// listens there.
inline int AcceptQueue(uint16_t port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  int total = -1;
  while (fgets(line, sizeof line, f)) {
    unsigned localPort = 0, state = 0, rx = 0, tx = 0;
    if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %x:%x", &localPort, &state, &tx, &rx) == 4 && state == 0x0A &&
        localPort == port) {
      total = (total < 0 ? 0 : total) + static_cast<int>(rx);
    }
  }
  fclose(f);
  return total;
}

inline int OpenFiles() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

// A TCP server on a loopback address running handler(fd) on a thread per
// connection; the handler's fd is closed after it returns.
class Backend {
 public:
  explicit Backend(std::function<void(int)> handler, const std::string& ip = "127.0.0.1")
      : handler_(std::move(handler)) {
    int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    lfd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(lfd_, 64) != 0) {
      throw std::runtime_error("backend listen failed");
    }
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    acceptor_ = std::thread([this] { Loop(); });
  }
  ~Backend() { Stop(); }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    close(lfd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

 private:
  void Loop() {
    for (;;) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) < 0 || stopped_) return;
      if (!(p.revents & POLLIN)) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopped_) return;
        continue;
      }
      ++accepted_;
      SetRecvTimeout(fd, std::chrono::seconds(10));
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        close(fd);
      });
    }
  }

  std::function<void(int)> handler_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Writes back everything it reads until the end of the stream.
inline void Echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!SendAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

}  // namespace nettest
