// Helpers shared by the fuzz targets: a scratch directory on tmpfs, a logger that
// drops its lines, and a blocking loopback client that sends one input in chunks
// and then half-closes.
//
// Everything here is used from the fuzzing thread only (libFuzzer runs inputs one
// after another); the servers under test run on threads of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"

namespace qvfuzz {

// Stops the run with a message: libFuzzer reports the input that got here.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

// A fresh directory, on /dev/shm when there is one (SQLite's fsync at every
// commit is free there), removed at exit.
inline std::filesystem::path ScratchDir(const char* name) {
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string tmpl = (base / (std::string("qv-fuzz-") + name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp " + tmpl);
  static std::filesystem::path* keep = nullptr;  // one per process is enough
  keep = new std::filesystem::path(tmpl);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*keep, ec);
  });
  return tmpl;
}

// The 500 answers a request body can legitimately cause: a password bcrypt
// cannot take, and a write the database refuses by a constraint (a taken user
// name or node id, an id given twice, a node group that does not exist), whose
// text is the database's own. Any other 5xx is the service's fault.
inline bool ExpectedServerError(int status, std::string_view body) {
  if (status != 500) return false;
  constexpr std::string_view head = R"({"error":")";
  if (body.substr(0, head.size()) != head) return false;
  std::string_view text = body.substr(head.size());
  for (std::string_view ok :
       {"密码加密失败\"", "UNIQUE constraint failed: ", "FOREIGN KEY constraint failed"}) {
    if (text.substr(0, ok.size()) == ok) return true;
  }
  return false;
}

class NullSink : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

inline std::shared_ptr<base::Logger> QuietLogger() {
  return std::make_shared<base::Logger>(std::make_shared<NullSink>());
}

// Connects to 127.0.0.1:port, or -1.
inline int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `input` to 127.0.0.1:port in chunks of `chunk` bytes (0: at once) with a
// short pause between chunks, so that the server sees partial reads; then
// half-closes and reads the answer until the server closes or `deadline`
// passes. Returns what the server sent. The server is not at fault when our
// writes fail: it may close early, which is its right.
inline std::string Exchange(uint16_t port, std::string_view input, size_t chunk,
                            std::chrono::milliseconds deadline) {
  int fd = Dial(port);
  if (fd < 0) Fail("cannot connect to the server under test");
  size_t sent = 0;
  bool broken = false;
  while (sent < input.size() && !broken) {
    size_t n = chunk == 0 ? input.size() - sent : std::min(chunk, input.size() - sent);
    ssize_t w = ::send(fd, input.data() + sent, n, MSG_NOSIGNAL);
    if (w <= 0) {
      broken = true;
      break;
    }
    sent += static_cast<size_t>(w);
    if (chunk != 0 && sent < input.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace qvfuzz
