/*
 * Turns a log call into one JSON line and hands it to a sink. Log drops an entry by level, then by
 * the per-second counts in Sampled; what remains is counted in busy_ while it is built, so that
 * Flush can wait for it. Error and fatal lines add a stack trace: StackTrace collects addresses
 * and the Symbolizer, shared by the process, has them named on its own thread while the caller
 * waits. The counts, the lines in progress and the symbolizer's cache and queue each have their
 * own lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/coding.h"
#include "base/json.h"
#include "base/time.h"

namespace base {
namespace {

constexpr uint64_t kFirst = 100;
constexpr uint64_t kThereafter = 100;

class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // A line that cannot be written is lost: there is nowhere left to report it.
  void Write(std::string_view line) override { (void)WriteAll(fd_, line); }

 private:
  int fd_;
};

const char* LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

// "dir/file.cc:123" from a full path.
std::string ShortCaller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto slash = f.rfind('/');
  // With "/src/base/log.cc" the last slash is at 9 and the one before at 4, which leaves
  // "base/log.cc". A slash at 0 is excluded because slash - 1 would wrap round to npos.
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = f.rfind('/', slash - 1);
    f = f.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  std::string out(f);
  out.push_back(':');
  out.append(std::to_string(loc.line()));
  return out;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (EqualFold(text, LevelText(l))) return l;
  }
  return std::nullopt;
}

void Field::AppendTo(std::string& out) const {
  AppendJsonString(out, key_);
  out.push_back(':');
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          if (raw_) {
            out.append(v);
          } else {
            AppendJsonString(out, v);
          }
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          AppendJsonDouble(out, v);
        } else {
          // Only int64_t and uint64_t get here; bool needs its branch above, since to_string would
          // print it as 1 or 0.
          out.append(std::to_string(v));
        }
      },
      value_);
}

std::shared_ptr<LogSink> StderrSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<FdSink>(2);
  return sink;
}

Logger::Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

bool Logger::Sampled(Level level, std::string_view msg, int64_t second) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::pair<Level, std::string_view>(level, msg));
  if (it == counts_.end()) it = counts_.emplace(std::make_pair(level, std::string(msg)), Count{}).first;
  Count& c = it->second;
  if (c.second != second) {
    c.second = second;
    c.n = 0;
  }
  ++c.n;
  // n counts from 1 within a second: 100 passes the first test, 101 gives 1 % 100 and is dropped,
  // 200 gives 100 % 100 and is written.
  return c.n <= kFirst || (c.n - kFirst) % kThereafter == 0;
}

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc) {
  if (!Enabled(level)) return;
  const Time now = Time::Now();
  if (level != Level::kFatal && !Sampled(level, msg, now.unix_seconds())) return;
  {
    std::lock_guard lock(busyMu_);
    ++busy_;
  }
  // Runs on every way out of Log from here, an exception included, and after the sink has the
  // line. Without it busy_ would stay raised and each Flush would wait its full time.
  struct Done {
    Logger& l;
    ~Done() {
      std::lock_guard lock(l.busyMu_);
      if (--l.busy_ == 0) l.idle_.notify_all();
    }
  } done{*this};
  std::string line;
  line.reserve(160);
  line.append("{\"level\":\"").append(LevelText(level)).append("\",\"ts\":");
  AppendJsonDouble(line, now.UnixFloat());
  line.append(",\"caller\":");
  AppendJsonString(line, ShortCaller(loc));
  line.append(",\"msg\":");
  AppendJsonString(line, msg);
  for (const Field& f : fields) {
    line.push_back(',');
    f.AppendTo(line);
  }
  if (level >= Level::kError) {
    line.append(",\"stacktrace\":");
    AppendJsonString(line, StackTrace());
  }
  line.append("}\n");
  sink_->Write(line);
}

void Logger::Fatal(std::string_view msg, Fields fields, Loc loc) {
  Log(Level::kFatal, msg, fields, loc);
  // Log has returned, so its own line no longer counts in busy_ and this waits for other threads
  // alone. _Exit runs no destructors or exit handlers, so whatever the sink holds back must go out
  // here.
  Flush();
  std::_Exit(1);
}

void Logger::Flush() {
  {
    std::unique_lock lock(busyMu_);
    // The result is ignored: after a time-out the sink is flushed all the same. The lock ends
    // before that flush, so lines can finish meanwhile.
    idle_.wait_for(lock, kFlushWait, [&] { return busy_ == 0; });
  }
  sink_->Flush();
}

void ConfigureLevel(Logger& logger, std::string_view setting) {
  if (setting.empty()) {
    logger.SetLevel(Level::kInfo);
    return;
  }
  auto level = ParseLevel(setting);
  // Set before the warning, which a logger still at kError would drop.
  logger.SetLevel(level.value_or(Level::kInfo));
  if (!level) logger.Warn("日志级别无效，使用 info", {{"setting", setting}});
}

void PlainLog(std::string_view text) {
  std::string line = FormatLocalStamp(Time::Now());
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  StderrSink()->Write(line);
}

namespace {

// Turns code addresses into "function at file:line" texts. Resolving needs the
// debugging information of the binary: the library keeps a copy of it per thread
// that resolves, costly to build and never freed. So one thread of its own does
// all resolving, and every text it found is kept: the stacks of a running
// service repeat, so after a short while a trace is formatted from the cache.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    // Never deleted, because the detached thread goes on using the mutex and conditions while
    // static destructors run at exit.
    static Symbolizer* s = new Symbolizer();  // lives until the process ends
    return *s;
  }

  std::string Format(const std::vector<const void*>& addrs) {
    std::unique_lock lock(mu_);
    std::vector<const void*> missing;
    for (const void* a : addrs) {
      if (!cache_.contains(a)) missing.push_back(a);
    }
    if (!missing.empty() && ::getpid() != owner_) {
      // A forked child has no symbolizer thread: resolve here.
      for (const void* a : missing)
        cache_.emplace(a, boost::stacktrace::to_string(boost::stacktrace::frame(a)));
      missing.clear();
    }
    if (!missing.empty()) {
      // The ticket and the addresses enter under one lock, so a batch that covers the ticket has
      // these addresses too. Two callers may queue the same address; emplace then keeps the first
      // text.
      const uint64_t ticket = ++requested_;
      queue_.insert(queue_.end(), missing.begin(), missing.end());
      work_.notify_one();
      done_.wait(lock, [&] { return resolved_ >= ticket; });
    }
    std::string out;
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i) out.push_back('\n');
      out.append(i < 10 ? " " : "").append(std::to_string(i)).append("# ").append(cache_[addrs[i]]);
    }
    return out;
  }

 private:
  Symbolizer() : owner_(::getpid()) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return requested_ > resolved_; });
      // Taken together with the queue: requests that arrive while the lock is released get higher
      // tickets and stay for the next round. With 3 requested, resolved_ becomes 3 even if a
      // fourth came meanwhile.
      const uint64_t upTo = requested_;
      std::vector<const void*> batch;
      batch.swap(queue_);
      lock.unlock();
      std::vector<std::pair<const void*, std::string>> texts;
      texts.reserve(batch.size());
      for (const void* a : batch)
        texts.emplace_back(a, boost::stacktrace::to_string(boost::stacktrace::frame(a)));
      lock.lock();
      // The cache is filled before resolved_ rises, as a woken caller reads it at once. Several
      // callers with different tickets may be waiting, hence notify_all.
      for (auto& [a, t] : texts) cache_.emplace(a, std::move(t));
      resolved_ = upTo;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::unordered_map<const void*, std::string> cache_;
  std::vector<const void*> queue_;
  uint64_t requested_ = 0, resolved_ = 0;
  const pid_t owner_;  // the process whose thread resolves
};

}  // namespace

std::string StackTrace() {
  // Capturing the addresses is cheap; only their names need the symbolizer.
  boost::stacktrace::stacktrace st(1, 64);
  std::vector<const void*> addrs;
  addrs.reserve(st.size());
  for (const auto& f : st) addrs.push_back(f.address());
  return Symbolizer::Instance().Format(addrs);
}

}  // namespace base
