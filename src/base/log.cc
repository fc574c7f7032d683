#include "base/log.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "base/time.h"

namespace base {
namespace {

constexpr uint64_t kFirst = 100;
constexpr uint64_t kThereafter = 100;

class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

const char* LevelText(Level l) {
  switch (l) {
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

// "dir/file.cc:123" from a full path.
std::string ShortCaller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto slash = f.rfind('/');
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
  auto key = std::make_pair(level, std::string(msg));
  auto it = counts_.find(key);
  if (it == counts_.end()) it = counts_.emplace(std::move(key), Count{}).first;
  Count& c = it->second;
  if (c.second != second) {
    c.second = second;
    c.n = 0;
  }
  ++c.n;
  return c.n <= kFirst || (c.n - kFirst) % kThereafter == 0;
}

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc) {
  const Time now = Time::Now();
  if (level != Level::kFatal && !Sampled(level, msg, now.unix_seconds())) return;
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
  Flush();
  std::_Exit(1);
}

void Logger::Flush() { sink_->Flush(); }

void PlainLog(std::string_view text) {
  std::string line = FormatLocalStamp(Time::Now());
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  StderrSink()->Write(line);
}

std::string StackTrace() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace(1, 64);
  std::string s = os.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace base
