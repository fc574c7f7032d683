// packaging/quorvel-scheduler.service as systemd reads it. The unit names the
// installed paths below /opt/quorvel; the test verifies a copy whose paths point
// at the built binary and a temporary working directory, since systemd-analyze
// refuses an ExecStart that does not exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBin = "/opt/quorvel/bin/scheduler";
constexpr const char* kHome = "/opt/quorvel";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// Every `Key=value` line of the unit; a key given twice keeps both values, joined by "\n".
std::map<std::string, std::string> Keys(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto& v = out[line.substr(0, eq)];
    v += (v.empty() ? "" : "\n") + line.substr(eq + 1);
  }
  return out;
}

bool HaveAnalyze() {
  return qvtest::Shell("command -v systemd-analyze >/dev/null") == 0;
}

#define QV_REQUIRE_ANALYZE()                                                          \
  do {                                                                                \
    if (!HaveAnalyze()) {                                                             \
      if (std::getenv("CI") != nullptr) FAIL() << "systemd-analyze is missing in CI"; \
      GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";    \
    }                                                                                 \
  } while (0)

class Unit : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = qvtest::ReadFile(QV_UNIT_FILE);
    ASSERT_FALSE(text_.empty()) << QV_UNIT_FILE;
    fs::create_directories(dir_.path() / "home/configs");
    fs::create_directories(dir_.path() / "home/data");
  }

  // The unit with its paths moved to the build and the temporary directory,
  // written as `name`; its path.
  std::string Local(const std::string& name, const std::string& text) {
    std::string local = Replace(text, kBin, QV_SCHEDULER_BIN);
    local = Replace(local, kHome, dir_.file("home"));
    const std::string path = dir_.file(name);
    qvtest::WriteFile(path, local);
    return path;
  }

  // systemd-analyze ARGS; its exit status, standard output and standard error together.
  int Analyze(const std::string& args, std::string* out) {
    return qvtest::Shell("systemd-analyze " + args + " 2>&1", out);
  }

  std::string text_;
  qvtest::TempDir dir_;
};

TEST_F(Unit, VerifiesCleanly) {
  QV_REQUIRE_ANALYZE();
  std::string out;
  const std::string path = Local("quorvel-scheduler.service", text_);
  EXPECT_EQ(Analyze("verify " + path, &out), 0) << out;
  // Unknown keys and values that do not parse are only warnings: any line fails.
  EXPECT_EQ(out, "") << out;

  // The check itself catches both kinds of fault.
  const std::string typo = Local("typo.service", Replace(text_, "ProtectSystem=", "ProtectSystm="));
  Analyze("verify " + typo, &out);
  EXPECT_NE(out.find("Unknown key"), std::string::npos) << out;
  const std::string missing = Local("missing.service", Replace(text_, kBin, "/nonexistent/scheduler"));
  EXPECT_NE(Analyze("verify " + missing, &out), 0) << out;
}

// The hardening that stays: systemd's own exposure figure (0 to 10, shown
// times ten in --threshold) at most 2.0.
TEST_F(Unit, ExposureStaysLow) {
  QV_REQUIRE_ANALYZE();
  std::string out;
  const std::string path = Local("quorvel-scheduler.service", text_);
  EXPECT_EQ(Analyze("security --offline=yes --threshold=20 " + path, &out), 0) << out;
}

// What the service needs from its unit, which systemd-analyze cannot know.
TEST_F(Unit, FitsTheService) {
  auto k = Keys(text_);
  EXPECT_EQ(k["ExecStart"], kBin) << "no arguments: the service takes none";
  EXPECT_EQ(k["WorkingDirectory"], kHome) << "configs/ and data/ are relative to it";
  // With the whole system read-only, the two directories the service writes:
  // the installation rewrites the configuration, SQLite keeps its file and the
  // -wal and -shm files beside it.
  EXPECT_EQ(k["ProtectSystem"], "strict");
  EXPECT_EQ(k["ReadWritePaths"], std::string(kHome) + "/data " + kHome + "/configs");
  // Above the default drain time of 30 s and the HTTP server's 5 s.
  EXPECT_EQ(k["KillSignal"], "SIGTERM");
  ASSERT_FALSE(k["TimeoutStopSec"].empty());
  EXPECT_GT(std::stoi(k["TimeoutStopSec"]), 35);
}

}  // namespace
