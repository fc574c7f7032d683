/*
 * Checks that configuration text becomes the right Config tree and that a tree becomes the right
 * text again. Most tests put YAML into a temporary directory, run it through Load, and compare the
 * whole tree or a few fields with what is expected. The save tests load a file first, then call
 * Save and read the result back, either through Load or as raw text. Top-level entries that belong
 * to no section are followed through this cycle too, although the Config handed to Save has no
 * field for them. The last tests turn database settings into a connection string and let libpq
 * parse it.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace config {
// Readable failure output for whole trees.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{server{" << c.Server.Host << "," << c.Server.Port << "," << c.Server.Mode << "} socks5{"
      << c.SOCKS5.Host << "," << c.SOCKS5.Port << "," << c.SOCKS5.MaxConnections << "," << c.SOCKS5.Timeout
      << "," << c.SOCKS5.Upstream << "," << c.SOCKS5.UpstreamUsername << "," << c.SOCKS5.UpstreamPassword
      << "} database{" << c.Database.Type << "," << c.Database.Host << "," << c.Database.Port << ","
      << c.Database.User << "," << c.Database.Password << "," << c.Database.Database << ","
      << c.Database.SSLMode << "," << c.Database.Path << "} redis{" << c.Redis.Enabled << "," << c.Redis.Host
      << "," << c.Redis.Port << "," << c.Redis.Password << "," << c.Redis.DB << "} scheduler{"
      << c.Scheduler.Strategy << "," << c.Scheduler.HealthCheckInterval << ","
      << c.Scheduler.UnlockCheckInterval << "," << c.Scheduler.NodeTimeout << "," << c.Scheduler.Probe << ","
      << c.Scheduler.NodeFailLimit << "," << c.Scheduler.NodeFailPause << ","
      << c.Scheduler.TrafficCountInterval << "} logging{" << c.Logging.Level << "," << c.Logging.Output << ","
      << c.Logging.File << "} install{" << c.Install.Installed << "}}";
}
}  // namespace config

namespace {

using config::Config;

// The tree Load must give for a file that sets nothing. Fields not assigned here keep what
// Config's own construction gives them, so tests copy this tree and change just the keys their
// YAML sets.
Config Defaults() {
  Config c;
  c.Server.Host = "0.0.0.0";
  c.Server.Port = 8080;
  c.Server.Mode = "release";
  c.Database.Type = "sqlite";
  c.Database.Path = "data/proxy.db";
  c.SOCKS5.Upstream = "socks5";
  c.Scheduler.NodeFailLimit = 3;
  c.Scheduler.NodeFailPause = 30;
  return c;
}

// Every field set to something other than its default.
Config Filled() {
  // The braced lists below are matched to members by position, so they must follow the declaration
  // order of each section. Members left off the end of a list keep their own initial value: the
  // layout test expects max_open 16 and session_ttl 600, neither of which is given here.
  Config c;
  c.Server = {"127.0.0.1", 9000, "debug", "agent-secret", 200, 10, 3, 120, 2, 10, "127.0.0.1:9100"};
  c.SOCKS5 = {"::", 1080, 1000, 300, "http", "svc", "s3cret: #2", 5};
  c.Database = {"postgres", "db.local", 5432, "admin", "p@ss: #1", "5432", "disable", "/srv/q.db"};
  c.Redis = {true, "redis.local", 6379, "", 2};
  c.Scheduler = {"least_latency", 30, 600, 90, false, 5, 60, 15};
  c.Logging = {"info", "", "/var/log/q.log"};
  c.Install.Installed = true;
  return c;
}

// Uses one fixed file name, so a loop of cases in the same directory relies on each write
// replacing the text of the case before it.
base::Result<Config> LoadText(const qvtest::TempDir& dir, const std::string& text) {
  std::string path = dir.file("scheduler.yaml");
  qvtest::WriteFile(path, text);
  return config::Load(path);
}

// A section that is present but has no value, such as a bare "server:", counts as absent and takes
// its defaults. A section holding a scalar is different: "server: 5" is an error in
// UnconvertibleValueFailsNamingTheKey.
TEST(ConfigLoad, AbsentKeysTakeTheDefaults) {
  qvtest::TempDir dir;
  for (const char* text : {"", "# nothing\n", "install: {installed: false}\n",
                           "install:\n  installed: false\n", "server:\ninstall:\n"}) {
    SCOPED_TRACE(text);
    auto cfg = LoadText(dir, text);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(*cfg, Defaults());
  }
}

// Letter case is mixed in section names and in field names. The expected tree starts from
// Defaults, so this also shows that setting some keys of a section leaves the defaults of its
// other keys in place, as with socks5.upstream.
TEST(ConfigLoad, KeysMatchInAnyLetterCase) {
  qvtest::TempDir dir;
  auto cfg = LoadText(dir,
                      "Server:\n  PORT: 9090\n  Host: example.org\n"
                      "SOCKS5:\n  Max_Connections: 12\n"
                      "DataBase:\n  TYPE: postgres\n  SSLMode: require\n"
                      "Install:\n  INSTALLED: true\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  Config want = Defaults();
  want.Server.Port = 9090;
  want.Server.Host = "example.org";
  want.SOCKS5.MaxConnections = 12;
  want.Database.Type = "postgres";
  want.Database.SSLMode = "require";
  want.Install.Installed = true;
  EXPECT_EQ(*cfg, want);
}

// Only well-formed UTF-8 is lower-cased: an overlong form of 's' is no 's', so
// this key is a foreign entry whose malformed bytes stay as they are (its
// letters A-Z still lower-cased), not the server section.
TEST(ConfigLoad, MalformedUtf8InAKeyStaysAsItIs) {
  qvtest::TempDir dir;
  std::string path = dir.file("scheduler.yaml");
  // Taken as a two-byte sequence, these bytes give (0x01 << 6) | 0x33 = 0x73, the code of 's',
  // which UTF-8 allows only as a single byte. The rest of the key is appended at run time because
  // a hex escape takes as many hex digits as follow: an 'e' straight after \xB3 would become part
  // of the escape.
  const std::string overlong_s = "\xC1\xB3";
  qvtest::WriteFile(path, overlong_s + "erVER:\n  port: 1\n");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The port of 1 sits under a foreign key, so Server.Port stays at 8080.
  EXPECT_EQ(*cfg, Defaults());
  ASSERT_TRUE(config::Save(path, *cfg).ok());
  const std::string written = qvtest::ReadFile(path);
  // The leading newline in the pattern ties the key to the start of a line. The nested port moves
  // from two spaces of indentation to four, since Save lays foreign entries out afresh instead of
  // copying their source text.
  EXPECT_NE(written.find("\n" + overlong_s + "erver:\n    port: 1\n"), std::string::npos) << written;
}

// Scalars of another kind are converted rather than refused. Numbers come from quoted digits,
// booleans and hexadecimal, where 0x1F90 is 4096 + 3840 + 144 = 8080. Texts come from numbers, and
// from booleans as "1" or "0", not as "true" or "false". A number becomes a boolean by being
// non-zero, so -1.5 is true.
TEST(ConfigLoad, LenientConversions) {
  qvtest::TempDir dir;
  struct Case {
    const char* yaml;
    int64_t port;      // server.port
    std::string host;  // server.host
    bool enabled;      // redis.enabled
  } cases[] = {
      {"server: {port: '9090'}", 9090, "0.0.0.0", false}, {"server: {port: \"-7\"}", -7, "0.0.0.0", false},
      {"server: {port: ''}", 0, "0.0.0.0", false},        {"server: {port: true}", 1, "0.0.0.0", false},
      {"server: {port: false}", 0, "0.0.0.0", false},     {"server: {port: 0x1F90}", 8080, "0.0.0.0", false},
      {"server: {host: 123}", 8080, "123", false},        {"server: {host: true}", 8080, "1", false},
      {"server: {host: false}", 8080, "0", false},        {"server: {host: 1.5}", 8080, "1.5", false},
      {"server: {host: '007'}", 8080, "007", false},      {"redis: {enabled: 2}", 8080, "0.0.0.0", true},
      {"redis: {enabled: 0}", 8080, "0.0.0.0", false},    {"redis: {enabled: -1.5}", 8080, "0.0.0.0", true},
  };
  // Each case sets one key, yet three fields are checked, so a conversion that disturbs a
  // neighbouring field or loses its default is noticed too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = LoadText(dir, c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->Server.Port, c.port);
    EXPECT_EQ(cfg->Server.Host, c.host);
    EXPECT_EQ(cfg->Redis.Enabled, c.enabled);
  }
}

// For texts, unlike numbers, only a fixed set of spellings counts as boolean: "TRUE", "True" and
// "true" pass, while "tRUE" and " true" with a leading space do not. The text "2" is refused as
// well, although the bare number 2 is true in LenientConversions.
TEST(ConfigLoad, BooleanTexts) {
  qvtest::TempDir dir;
  const std::map<std::string, bool> accepted = {
      {"1", true},      {"t", true},      {"T", true},  {"TRUE", true}, {"true", true},
      {"True", true},   {"0", false},     {"f", false}, {"F", false},   {"FALSE", false},
      {"false", false}, {"False", false}, {"", false},
  };
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    // The quotes make each spelling a YAML string, so the conversion from text is tested and not
    // YAML's own reading of booleans.
    auto cfg = LoadText(dir, "install:\n  installed: \"" + text + "\"\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->Install.Installed, want);
  }
  // The bare words yes, on, no, off and y are booleans in YAML 1.1. Here they must stay texts and
  // then fail the conversion.
  for (const char* text : {"yes", "on", "no", "off", "y", "\"yes\"", "\"tRUE\"", "\"2\"", "\" true\""}) {
    SCOPED_TRACE(text);
    auto cfg = LoadText(dir, std::string("install:\n  installed: ") + text + "\n");
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().text().starts_with("解析配置失败: ")) << cfg.error().text();
    EXPECT_NE(cfg.error().text().find("install.installed"), std::string::npos) << cfg.error().text();
  }
}

TEST(ConfigLoad, UnconvertibleValueFailsNamingTheKey) {
  qvtest::TempDir dir;
  struct Case {
    const char* yaml;
    const char* key;
  } cases[] = {
      {"server:\n  port: abc\n", "server.port"},
      {"socks5:\n  timeout: 1.5.2\n", "socks5.timeout"},
      {"socks5:\n  max_connections: [1]\n", "socks5.max_connections"},
      {"scheduler:\n  node_timeout: 99999999999999999999\n", "scheduler.node_timeout"},
      {"database:\n  host: {a: 1}\n", "database.host"},
      {"server: 5\n", "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = LoadText(dir, c.yaml);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().text().starts_with("解析配置失败: ")) << cfg.error().text();
    EXPECT_NE(cfg.error().text().find(c.key), std::string::npos) << cfg.error().text();
  }
}

// These failures carry a different prefix from the conversion errors above, which tells a file
// that gives no usable mapping from one with a bad field. Valid YAML whose root is a text or a
// list belongs to the first group, and so does a value that contradicts its explicit tag, as in
// "!!int abc".
TEST(ConfigLoad, UnreadableFileOrInvalidYamlFails) {
  qvtest::TempDir dir;
  auto missing = config::Load(dir.file("absent.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().text().starts_with("读取配置文件失败: ")) << missing.error().text();

  // On POSIX systems a directory can be opened for reading and fails only at the read itself, so
  // checking the open alone would let this case through.
  auto directory = config::Load(dir.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_TRUE(directory.error().text().starts_with("读取配置文件失败: ")) << directory.error().text();

  for (const char* text : {"server: [1\n", "just a text\n", "- a\n- b\n", "a: !!int abc\n"}) {
    SCOPED_TRACE(text);
    auto cfg = LoadText(dir, text);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().text().starts_with("读取配置文件失败: ")) << cfg.error().text();
  }
}

TEST(ConfigSave, RoundTripGivesBackEveryValue) {
  qvtest::TempDir dir;
  std::string path = dir.file("scheduler.yaml");
  // Loading an empty file first means that no foreign entries take part in the saves below.
  qvtest::WriteFile(path, "");
  ASSERT_TRUE(config::Load(path).ok());

  Config filled = Filled();
  // The int64 limits show up any detour through a narrower type or a double, which cannot hold the
  // maximum exactly. The -1 and 0 must come back as they are, neither clamped nor taken as unset.
  Config extremes = Filled();
  extremes.SOCKS5.MaxConnections = std::numeric_limits<int64_t>::max();
  extremes.Scheduler.HealthCheckInterval = std::numeric_limits<int64_t>::min();
  extremes.Scheduler.UnlockCheckInterval = -1;
  extremes.Scheduler.NodeTimeout = 0;
  extremes.Redis.Enabled = false;
  extremes.Install.Installed = false;
  // A plain Config{} must also come back unchanged. That works only if Save writes its fields out
  // even when they hold nothing special, because Load would fill a missing key with its own
  // default, such as port 8080.
  for (const Config& cfg : {filled, extremes, Config{}}) {
    ASSERT_TRUE(config::Save(path, cfg).ok());
    auto back = config::Load(path);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, cfg) << qvtest::ReadFile(path);
  }
}

TEST(ConfigSave, TextsThatNeedQuotingSurviveTheRoundTrip) {
  qvtest::TempDir dir;
  std::string path = dir.file("scheduler.yaml");
  qvtest::WriteFile(path, "");
  ASSERT_TRUE(config::Load(path).ok());
  // The list mixes texts YAML would read as another type (booleans, null, numbers, dates), texts
  // that begin with or contain its indicators, outer spaces that a plain scalar would lose, and
  // control characters and line breaks, among them U+2028 and U+0085. When the writer's quoting
  // rule changes, add the new borderline texts here.
  const std::string texts[] = {
      "",
      "true",
      "False",
      "null",
      "~",
      "123",
      "-5",
      "0x10",
      "1.5",
      ".inf",
      "yes",
      "off",
      "a: b",
      "a #b",
      "#x",
      "- item",
      "[x]",
      "{x}",
      "*ref",
      "&anchor",
      "!tag",
      "|",
      ">",
      "'single'",
      "\"double\"",
      "%d",
      "@at",
      "`tick`",
      " lead",
      "trail ",
      "ends:",
      "...",
      "---",
      "2024-01-02",
      "line\nbreak",
      "tab\there",
      "back\\slash",
      "nul\x01ch",
      "多字节 文字",
      "p@ss'w\"d\\",
      "\xE2\x80\xA8sep",
      "\xC2\x85nel",
      "a,b",
      "a{b}",
      "a[0]",
      "a]b",
      "a:b",
      "+",
      "1_000",
      "x: ",
      "http://h:80/p?q=1#f",
      "C:\\dir",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Config cfg = Filled();
    // The same text goes into two fields in different sections, so a quoting slip that damages the
    // lines after it is likely to break the load or the other comparison.
    cfg.Database.Password = text;
    cfg.Server.Host = text;
    ASSERT_TRUE(config::Save(path, cfg).ok());
    auto back = config::Load(path);
    ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << qvtest::ReadFile(path);
    EXPECT_EQ(back->Database.Password, text) << qvtest::ReadFile(path);
    EXPECT_EQ(back->Server.Host, text) << qvtest::ReadFile(path);
  }
}

// A foreign key longer than YAML's 1024 characters of an implicit key once
// escaped is written in the explicit form, so the next start still reads it.
TEST(ConfigSave, LongForeignKeyIsKeptReadable) {
  qvtest::TempDir dir;
  std::string path = dir.file("scheduler.yaml");
  std::string key;
  // The source key is 300 two-character escapes, 600 characters, so it is still a legal implicit
  // key on input. It parses to 300 escape characters, and Save writes each as the four characters
  // \x1B, giving 1200 characters and passing the limit of 1024.
  for (int i = 0; i < 300; ++i) key += "\\e";
  qvtest::WriteFile(path, "\"" + key + "\": 1\nserver:\n  port: 7\n");
  auto first = config::Load(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(config::Save(path, *first).ok());
  auto back = config::Load(path);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << qvtest::ReadFile(path);
  EXPECT_EQ(back->Server.Port, 7);
  // "? " introduces an explicit key, so this checks the form chosen and not just that the file
  // could be read again.
  EXPECT_NE(qvtest::ReadFile(path).find("? \"\\x1B"), std::string::npos) << qvtest::ReadFile(path);
}

// The whole written text: sections in alphabetical order with the foreign entries
// sorted in among them, fields in declaration order, four-space indentation, an
// unknown key of a section dropped, plain texts where possible.
TEST(ConfigSave, WritesTheExactLayout) {
  qvtest::TempDir dir;
  std::string path = dir.file("scheduler.yaml");
  // The input is deliberately untidy. Keys are lower-cased at nested levels and beyond ASCII,
  // numbers are rewritten (2.50 to 2.5, 1E30 to 1e+30), and both "~" and a missing value become
  // null. The string "2" keeps its quotes, since without them it would read back as a number.
  qvtest::WriteFile(
      path,
      "Zeta:\n  List: [1, two, {B: x, a: \"2\"}]\n  Empty: {}\n  Num: 2.50\n  Big: 1E30\n  Nothing:\n"
      "ÄRGER: ~\n"
      "AAA: plain\n"
      "Server:\n  Bogus: 1\n  port: 81\n"
      "install: {installed: false}\n");
  ASSERT_TRUE(config::Load(path).ok());
  // The tree from Load is dropped and a different one is saved. Port 81 therefore gives way to
  // 9000, while the foreign entries still have to appear.
  ASSERT_TRUE(config::Save(path, Filled()).ok());
  // The order follows bytes, not a language's alphabet: "ärger" comes after "zeta" because its
  // first UTF-8 byte, 0xC3, is greater than 'z', 0x7A. The database name "5432" is quoted to stay
  // a text, whereas the port 5432 is a plain number. A colon forces no quotes when no space
  // follows it, as in the metrics_listen value.
  EXPECT_EQ(qvtest::ReadFile(path),
            "aaa: plain\n"
            "database:\n"
            "    type: postgres\n"
            "    host: db.local\n"
            "    port: 5432\n"
            "    user: admin\n"
            "    password: \"p@ss: #1\"\n"
            "    database: \"5432\"\n"
            "    sslmode: disable\n"
            "    path: /srv/q.db\n"
            "    max_open: 16\n"
            "install:\n"
            "    installed: true\n"
            "logging:\n"
            "    level: info\n"
            "    output: \"\"\n"
            "    file: /var/log/q.log\n"
            "redis:\n"
            "    enabled: true\n"
            "    host: redis.local\n"
            "    port: 6379\n"
            "    password: \"\"\n"
            "    db: 2\n"
            "scheduler:\n"
            "    strategy: least_latency\n"
            "    health_check_interval: 30\n"
            "    unlock_check_interval: 600\n"
            "    node_timeout: 90\n"
            "    probe: false\n"
            "    node_fail_limit: 5\n"
            "    node_fail_pause: 60\n"
            "    traffic_count_interval: 15\n"
            "    session_ttl: 600\n"
            "server:\n"
            "    host: 127.0.0.1\n"
            "    port: 9000\n"
            "    mode: debug\n"
            "    agent_token: agent-secret\n"
            "    max_connections: 200\n"
            "    max_connections_per_ip: 10\n"
            "    login_fail_limit: 3\n"
            "    login_fail_window: 120\n"
            "    login_fail_delay: 2\n"
            "    login_fail_max_delay: 10\n"
            "    metrics_listen: 127.0.0.1:9100\n"
            "socks5:\n"
            "    host: \"::\"\n"
            "    port: 1080\n"
            "    max_connections: 1000\n"
            "    timeout: 300\n"
            "    upstream: http\n"
            "    upstream_username: svc\n"
            "    upstream_password: \"s3cret: #2\"\n"
            "    drain_timeout: 5\n"
            "zeta:\n"
            "    big: 1e+30\n"
            "    empty: {}\n"
            "    list:\n"
            "        - 1\n"
            "        - two\n"
            "        - a: \"2\"\n"
            "          b: x\n"
            "    nothing: null\n"
            "    num: 2.5\n"
            "ärger: null\n");

  // The kept entries read back as they were; a second Save writes the same text.
  std::string first = qvtest::ReadFile(path);
  auto back = config::Load(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, Filled());
  ASSERT_TRUE(config::Save(path, *back).ok());
  EXPECT_EQ(qvtest::ReadFile(path), first);
}

TEST(ConfigSave, FileModes) {
  qvtest::TempDir dir;
  // With this mask a file requested as 0666 would end up as 0644, so the 0600 expected below can
  // come only from the mode Save sets itself. The mask belongs to the whole process, hence the
  // restore further down.
  mode_t old_mask = umask(022);
  std::string loaded = dir.file("scheduler.yaml");
  qvtest::WriteFile(loaded, "");
  ASSERT_TRUE(config::Load(loaded).ok());

  std::string created = dir.file("new.yaml");
  ASSERT_TRUE(config::Save(created, Filled()).ok());
  struct stat st {};
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission, setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file that others could read is narrowed: it is about to hold passwords.
  ASSERT_EQ(chmod(loaded.c_str(), 0644), 0);
  ASSERT_TRUE(config::Save(loaded, Filled()).ok());
  ASSERT_EQ(stat(loaded.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  umask(old_mask);

  // Save does not create missing parent directories. It reports the failed write, with a prefix of
  // its own.
  auto failed = config::Save(dir.file("no/such/dir.yaml"), Filled());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().text().starts_with("写入配置文件失败: ")) << failed.error().text();
}

TEST(ConfigSave, ConcurrentCallsEachWriteAWholeFile) {
  qvtest::TempDir dir;
  std::string path = dir.file("scheduler.yaml");
  qvtest::WriteFile(path, "keep: me\n");
  ASSERT_TRUE(config::Load(path).ok());

  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  // Builds a tree that can be recognised from its port: thread 2 in round 7 writes 2007, and the
  // check divides it back into 2 and 7. This needs kRounds to stay at or below 1000. The log file
  // name repeats a letter chosen by thread, 'c' for thread 2, so a file blended from two threads
  // would not match any tree.
  auto tree = [](int t, int i) {
    Config c = Filled();
    c.Server.Port = t * 1000 + i;
    c.Logging.File = std::string(64 * 1024, static_cast<char>('a' + t));  // many write calls per file
    return c;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // start. The rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(config::Save(path, tree(t, i)).ok());
    });
  }
  for (auto& th : threads) th.join();

  // Which save comes last is left to chance. The file just has to equal one tree that was written,
  // whole and unmixed.
  auto back = config::Load(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  int t = static_cast<int>(back->Server.Port / 1000);
  int i = static_cast<int>(back->Server.Port % 1000);
  ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kRounds) << back->Server.Port;
  EXPECT_EQ(*back, tree(t, i));
  EXPECT_TRUE(qvtest::ReadFile(path).starts_with("database:\n")) << "foreign entry sorted after";
  EXPECT_NE(qvtest::ReadFile(path).find("\nkeep: me\n"), std::string::npos);
}

// For "sqlite" the result is the bare path and the server fields are ignored. The comparison is
// exact, so another letter case or a trailing space selects the keyword form, which leaves the
// path out. An unknown type is not refused here.
TEST(ConfigDSN, SqliteOnlyForTheExactType) {
  config::DatabaseConfig db{"sqlite", "h", 5432, "u", "p", "d", "disable", "data/x.db"};
  EXPECT_EQ(config::DSN(db), "data/x.db");
  for (const char* type : {"SQLite", "postgres", "", "sqlite "}) {
    SCOPED_TRACE(type);
    db.Type = type;
    EXPECT_EQ(config::DSN(db), "host='h' port='5432' user='u' password='p' dbname='d' sslmode='disable'");
  }
}

TEST(ConfigDSN, ValuesAreQuotedForTheClientLibrary) {
  config::DatabaseConfig empty{"postgres", "", 0, "", "", "", "", ""};
  EXPECT_EQ(config::DSN(empty), "host='' port='0' user='' password='' dbname='' sslmode=''");

  // Spaces, single quotes and backslashes are the characters that matter to libpq's syntax.
  // Without quoting, the password "x sslmode=disable" would end at the space and set a second
  // option.
  struct Case {
    config::DatabaseConfig db;
  } cases[] = {
      {{"postgres", "db.local", 5432, "admin", "a b'c\\d", "quorvel", "require", ""}},
      {{"postgres", "", 0, "u ser", "x sslmode=disable", "", "", ""}},
      {{"postgres", "h", 1, "'", "\\", "''", "\\'", ""}},
  };
  for (const Case& c : cases) {
    std::string dsn = config::DSN(c.db);
    SCOPED_TRACE(dsn);
    char* err = nullptr;
    // Parsing with libpq checks the quoting against the real reader of the string and needs no
    // server.
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
    ASSERT_NE(opts, nullptr) << (err ? err : "");
    std::map<std::string, std::string> got;
    // The array ends at an entry with a null keyword. Options the string does not mention have a
    // null value and are skipped, so the map holds just what was given, and an option slipped in
    // through a value would make the comparison fail.
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    // The values were copied into strings above, so the array can be freed before they are
    // compared.
    PQconninfoFree(opts);
    std::map<std::string, std::string> want = {
        {"host", c.db.Host},         {"port", std::to_string(c.db.Port)}, {"user", c.db.User},
        {"password", c.db.Password}, {"dbname", c.db.Database},           {"sslmode", c.db.SSLMode},
    };
    EXPECT_EQ(got, want);
  }
  // Pins the exact escaping as well: a backslash goes before each quote and each backslash, so a
  // b'c\d becomes a b\'c\\d.
  EXPECT_EQ(
      config::DSN(cases[0].db),
      "host='db.local' port='5432' user='admin' password='a b\\'c\\\\d' dbname='quorvel' sslmode='require'");
}

}  // namespace
