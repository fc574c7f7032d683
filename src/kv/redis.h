// A Redis client for the state that the instances of a fleet share when Redis
// is enabled: a few connections to one server, each command bounded by a
// time-out, and an outage that costs callers nothing but a fast failure.
//
// Every connect and every command waits at most `timeout`. A connection
// failure or a time-out marks the server down: the client logs one Warn
// "Redis 不可用" with the reason, and for `retryAfter` every command fails at
// once with ErrRedisDown, so that callers (the logins behind a selection) fall
// back to their own view instead of waiting on a dead or frozen server. After
// that, one caller tries again; when it succeeds the client logs Info
// "Redis 已恢复". An error reply of the server (a wrong type, a failing script)
// is the command's error and does not mark the server down.
//
// The password is sent with AUTH on every new connection and never appears in
// a log line or an error text.
//
// Safe from any thread; commands block for up to the time-out (call them on the
// worker pool, never on an I/O thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

struct redisContext;

namespace kv {

struct RedisOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECTed when not 0
  std::chrono::milliseconds timeout{500};
  std::chrono::milliseconds retryAfter{2000};
  size_t maxConnections = 8;
};

// A command's reply. Status replies ("OK") come back as text.
struct Reply {
  enum class Type { kNil, kInteger, kText, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string text;
  std::vector<Reply> elements;
  bool nil() const { return type == Type::kNil; }
};

// The cause of a command refused while the server is taken to be down.
inline const base::Error ErrRedisDown = base::Error::New("redis unavailable");

class Redis {
 public:
  Redis(RedisOptions options, std::shared_ptr<base::Logger> logger);
  ~Redis();  // closes every connection; every call must have returned
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // One command; every argument is sent as it is (binary-safe).
  base::Result<Reply> Command(const std::vector<std::string>& args);

 private:
  using Clock = std::chrono::steady_clock;
  base::Result<redisContext*> Acquire();
  void Release(redisContext* c, bool healthy);
  base::Result<redisContext*> Connect();
  // Records a failure of the server itself (not of a command).
  void MarkDown(const base::Error& why);
  void MarkUp();

  const RedisOptions options_;
  std::shared_ptr<base::Logger> logger_;
  std::mutex mu_;  // guards the members below
  std::condition_variable freed_;
  std::vector<redisContext*> idle_;
  size_t open_ = 0;  // open connections and those being opened
  bool down_ = false;
  bool probing_ = false;  // one caller is trying the down server
  Clock::time_point retryAt_;
};

}  // namespace kv
