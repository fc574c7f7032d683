/*
 * Blocking Redis commands run over a small pool of hiredis connections with a circuit breaker in
 * front. Command borrows a connection through Acquire, sends, then reports the outcome with MarkUp
 * or MarkDown and hands the connection back through Release. The pool and the breaker share mu_,
 * which is dropped before connecting, sending or freeing, so a slow server holds up only the
 * callers using it. A connection is either in idle_ or lent to one caller, and open_ counts both
 * kinds.
 */
#include "kv/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "base/net.h"

namespace kv {
namespace {

// The remainder below one second goes into microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies the reply into values that outlive freeReplyObject, recursing for nested arrays. Error
// replies become kText just like strings, so a caller that must tell them apart has to look at the
// raw reply's type.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kText;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;  // nil
  }
  return out;
}

// Sends one command on c. A null result means the connection failed (c->errstr
// says why) and c must be dropped; an error reply is returned as a Reply of its own.
struct Sent {
  redisReply* reply = nullptr;
  ~Sent() {
    if (reply) freeReplyObject(reply);
  }
};
// Overwrites out.reply without freeing an earlier one, so each Sent serves a single call. The
// explicit lengths let arguments contain zero bytes.
void Send(redisContext* c, const std::vector<std::string>& args, Sent& out) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  out.reply =
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

// The first word of an error reply ("WRONGPASS", "NOAUTH", "ERR"): enough to
// say why, and never an echo of what was sent.
std::string FirstWord(const redisReply* r) {
  // Without a space, find returns npos and the whole text is kept.
  std::string s(r->str, r->len);
  return s.substr(0, s.find(' '));
}

}  // namespace

Redis::Redis(RedisOptions options, std::shared_ptr<base::Logger> logger)
    : options_(std::move(options)), logger_(std::move(logger)) {}

Redis::~Redis() {
  for (redisContext* c : idle_) redisFree(c);
}

base::Result<redisContext*> Redis::Connect() {
  const std::string addr = base::net::JoinHostPort(options_.host, options_.port);
  const timeval tv = ToTimeval(options_.timeout);
  redisContext* c = redisConnectWithTimeout(options_.host.c_str(), options_.port, tv);
  if (c == nullptr) return base::Error::New("redis connect " + addr + ": out of memory");
  if (c->err) {
    std::string why = c->errstr;
    redisFree(c);
    return base::Error::New("redis connect " + addr + ": " + why);
  }
  // The time-out given at connect covers only the connecting; this one bounds the reads and writes
  // of later commands.
  redisSetTimeout(c, tv);
  redisEnableKeepAlive(c);
  std::vector<std::vector<std::string>> setup;
  // AUTH goes first because a password-protected server refuses SELECT until the client has
  // authenticated.
  if (!options_.password.empty()) setup.push_back({"AUTH", options_.password});
  if (options_.db != 0) setup.push_back({"SELECT", std::to_string(options_.db)});
  for (const auto& args : setup) {
    Sent sent;
    Send(c, args, sent);
    std::string why;
    if (sent.reply == nullptr) {
      why = c->errstr;
    } else if (sent.reply->type == REDIS_REPLY_ERROR) {
      why = FirstWord(sent.reply);
    }
    if (!why.empty()) {
      redisFree(c);
      return base::Error::New("redis " + args[0] + " " + addr + ": " + why);
    }
  }
  return c;
}

base::Result<redisContext*> Redis::Acquire() {
  std::unique_lock lock(mu_);
  bool probe = false;
  if (down_) {
    // During an outage only one caller gets past this line, and only once retryAt_ has come; the
    // rest fail without touching the network.
    if (probing_ || Clock::now() < retryAt_) return ErrRedisDown;
    probing_ = true;
    probe = true;
  }
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (open_ < options_.maxConnections) break;
    // A time-out alone is not failure: a connection or slot freed right at the deadline is still
    // taken by the next turn of the loop.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.maxConnections) {
      // No MarkUp or MarkDown follows on this path, so the probe flag must be cleared here, or no
      // caller could try the server again.
      if (probe) probing_ = false;
      return base::Error::New("redis: all " + std::to_string(options_.maxConnections) + " connections busy");
    }
  }
  // The slot is claimed before unlocking, so that callers arriving during the connect cannot push
  // the pool past maxConnections.
  ++open_;
  lock.unlock();
  auto c = Connect();
  if (!c.ok()) {
    {
      std::lock_guard relock(mu_);
      --open_;
    }
    freed_.notify_one();
    MarkDown(c.error());
  }
  return c;
}

void Redis::Release(redisContext* c, bool healthy) {
  {
    std::lock_guard lock(mu_);
    // While the server is down even a working connection is closed, which keeps idle_ empty until
    // MarkUp.
    if (healthy && !down_) {
      idle_.push_back(c);
      c = nullptr;
    } else {
      --open_;
    }
  }
  if (c) redisFree(c);
  freed_.notify_one();
}

void Redis::MarkDown(const base::Error& why) {
  std::vector<redisContext*> closing;
  {
    std::lock_guard lock(mu_);
    probing_ = false;
    retryAt_ = Clock::now() + options_.retryAfter;
    // The idle connections lead to the same server: none is worth a try now.
    closing.swap(idle_);
    open_ -= closing.size();
    if (!down_) {  // logged once per outage
      down_ = true;
      logger_->Warn("Redis 不可用",
                    {{"addr", base::net::JoinHostPort(options_.host, options_.port)}, base::Err(why)});
    }
  }
  for (redisContext* c : closing) redisFree(c);
  freed_.notify_all();
}

void Redis::MarkUp() {
  std::lock_guard lock(mu_);
  probing_ = false;
  if (!down_) return;
  down_ = false;
  logger_->Info("Redis 已恢复", {{"addr", base::net::JoinHostPort(options_.host, options_.port)}});
}

base::Result<Reply> Redis::Command(const std::vector<std::string>& args) {
  QV_ASSIGN_OR_RETURN(redisContext * c, Acquire());
  Sent sent;
  Send(c, args, sent);
  if (sent.reply == nullptr) {
    // A broken or silent connection: hiredis cannot use it again.
    base::Error why = base::Error::New("redis " + args.at(0) + ": " + c->errstr);
    Release(c, false);
    MarkDown(why);
    return why;
  }
  Reply reply = Convert(sent.reply);
  const bool failed = sent.reply->type == REDIS_REPLY_ERROR;
  // Must come before Release, which would otherwise still see down_ set and close the connection
  // that just proved the server is back. An error reply counts as proof too.
  MarkUp();
  Release(c, true);
  if (failed) return base::Error::New("redis " + args.at(0) + ": " + reply.text);
  return reply;
}

}  // namespace kv
