// Redis servers for the tests: the shared one that scripts/with-redis.sh
// started (its port in QV_TEST_REDIS_PORT), and private ones that a test may
// stop, freeze and start again on the same port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace kvtest {

// The shared server's port, or 0.
inline int SharedRedisPort() {
  const char* p = std::getenv("QV_TEST_REDIS_PORT");
  return p ? std::atoi(p) : 0;
}

// Skips a test without the shared server; under CI that is a failure.
#define QV_REQUIRE_REDIS()                                                               \
  do {                                                                                   \
    if (::kvtest::SharedRedisPort() == 0) {                                              \
      if (std::getenv("CI") != nullptr) FAIL() << "QV_TEST_REDIS_PORT is not set in CI"; \
      GTEST_SKIP() << "QV_TEST_REDIS_PORT not set; run through scripts/with-redis.sh";   \
    }                                                                                    \
  } while (0)

// A redis-server child of the test on a loopback port of its own.
class RedisServer {
 public:
  explicit RedisServer(std::string password = "")
      : port_(qvtest::FreePort()), password_(std::move(password)) {
    Start();
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // Starts it (again, on the same port) and waits until it answers.
  void Start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<std::string> args{
          "redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "",
          "--appendonly", "no",     "--dir",     "/tmp",   "--loglevel",          "warning"};
      if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("redis-server", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      // A server with a password answers NOAUTH: listening all the same.
      if (qvtest::Shell("redis-cli -h 127.0.0.1 -p " + std::to_string(port_) +
                        " ping 2>/dev/null | grep -qE 'PONG|NOAUTH'") == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "redis-server did not start on " << port_;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Freeze() { kill(pid_, SIGSTOP); }
  void Thaw() { kill(pid_, SIGCONT); }

 private:
  const int port_;
  const std::string password_;
  pid_t pid_ = -1;
};

}  // namespace kvtest
