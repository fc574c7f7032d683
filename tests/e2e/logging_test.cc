// logging.level as the service honours it: the whole process, its standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "process.h"
#include "support.h"

namespace {

// Starts the service once for each logging.level value under test and counts chosen messages in
// its log. WithLevel writes a configuration, runs the process until it answers, stops it, and
// hands back exit status and parsed log lines as a Run; the tests look at that result alone. The
// zero health-check interval brings a warning at start, so one run has both an info and a warn
// line to look for.
struct Run {
  int status = -1;
  std::vector<boost::json::object> log;
};

// The service with that logging.level (none when empty) and the health-check
// loop off, which it warns about at start, until it answers /health and then
// until SIGTERM ends it.
Run WithLevel(const std::string& level) {
  qvtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "configs");
  std::filesystem::create_directories(dir.path() / "data");
  const int api = qvtest::FreePort();
  qvtest::WriteFile(
      dir.file("configs/scheduler.yaml"),
      "install:\n    installed: true\nserver:\n    host: 127.0.0.1\n    port: " + std::to_string(api) +
          "\nsocks5:\n    host: 127.0.0.1\n    port: " + std::to_string(qvtest::FreePort()) +
          "\nscheduler:\n    health_check_interval: 0\ndatabase:\n    type: sqlite\n"
          "    path: data/proxy.db\n" +
          (level.empty() ? "" : "logging:\n    level: " + level + "\n"));
  qvtest::Process p(QV_SCHEDULER_BIN, dir.path().string());
  bool up = false;
  // Readiness is asked over HTTP because at warn and error the start line is not logged. At most
  // 1000 tries with 10 ms pauses; a process that dies ends the loop early.
  for (int i = 0; i < 1000 && !up && p.Running(); ++i) {
    up = qvtest::HttpRequest(api, "GET", "/health").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(up) << p.Stderr();
  p.Signal(SIGTERM);
  Run r;
  // Wait comes before Log, so that the log is complete.
  r.status = p.Wait();
  r.log = p.Log();
  return r;
}

size_t CountMsg(const Run& r, const std::string& msg) {
  size_t n = 0;
  for (const auto& o : r.log) n += o.at("msg").as_string() == msg;
  return n;
}

TEST(LoggingLevel, TheServiceWritesFromItsLevelUp) {
  // No level counts as info; warn hides the start line, and error hides both.
  struct Case {
    std::string level;
    size_t info;  // "调度中心启动完成"
    size_t warn;  // the health-check loop is off
  } cases[] = {{"", 1, 1}, {"debug", 1, 1}, {"info", 1, 1}, {"warn", 0, 1}, {"error", 0, 0}};
  for (const auto& c : cases) {
    auto r = WithLevel(c.level);
    EXPECT_EQ(r.status, 0) << c.level;
    EXPECT_EQ(CountMsg(r, "调度中心启动完成"), c.info) << "logging.level " << c.level;
    EXPECT_EQ(CountMsg(r, "健康检查已停用: scheduler.health_check_interval 必须大于 0"), c.warn)
        << "logging.level " << c.level;
    EXPECT_EQ(CountMsg(r, "日志级别无效，使用 info"), 0u) << c.level;
  }
}

TEST(LoggingLevel, UnknownLevelWarnsOnceAndLogsInfo) {
  auto r = WithLevel("loud");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(CountMsg(r, "日志级别无效，使用 info"), 1u);
  EXPECT_EQ(r.log.front().at("msg").as_string(), "日志级别无效，使用 info") << "the first line";
  EXPECT_EQ(r.log.front().at("setting").as_string(), "loud");
  // The start line is an info line, so its presence shows the level that took over.
  EXPECT_EQ(CountMsg(r, "调度中心启动完成"), 1u);
}

}  // namespace
