/*
 * Moves the service's settings between a YAML file and the Config tree, driven by one table of
 * sections and keys, and builds the database connection string from the result. Load parses the
 * file, leaves its top-level entries in a process-wide loader and decodes them into a Config. Save
 * goes the other way: it encodes the Config, lays it over the loader's entries and rewrites the
 * file. Foreign entries therefore survive a Save only if a Load put them in the loader earlier;
 * without one, just the seven sections are written.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/coding.h"
#include "config/internal/fields.h"
#include "config/internal/yaml_tree.h"
#include "config/internal/yaml_writer.h"

namespace config {
namespace {

using internal::Entry;
using internal::Section;
using internal::Value;

// Every section and key of the file, in the order Save writes the fields. A new
// key is one line here (and its member in config.h): Load and Save both follow it.
const auto& Schema() {
  // Each section is a type of its own, so they sit in a tuple instead of a vector and the
  // functions below walk them with std::apply. The third item of a row is the value for an absent
  // key: server.port becomes 8080, while socks5.port has none and becomes 0.
  static const auto& schema = *new std::tuple{
      // never destroyed: usable until the process ends
      Section<Config, ServerConfig>{"server",
                                    &Config::Server,
                                    {
                                        {"host", &ServerConfig::Host, "0.0.0.0"},
                                        {"port", &ServerConfig::Port, 8080},
                                        {"mode", &ServerConfig::Mode, "release"},
                                        {"agent_token", &ServerConfig::AgentToken},
                                        {"max_connections", &ServerConfig::MaxConnections, 1024},
                                        {"max_connections_per_ip", &ServerConfig::MaxConnectionsPerIP, 64},
                                        {"login_fail_limit", &ServerConfig::LoginFailLimit, 5},
                                        {"login_fail_window", &ServerConfig::LoginFailWindow, 60},
                                        {"login_fail_delay", &ServerConfig::LoginFailDelay, 1},
                                        {"login_fail_max_delay", &ServerConfig::LoginFailMaxDelay, 30},
                                        {"metrics_listen", &ServerConfig::MetricsListen},
                                    }},
      Section<Config, SOCKS5Config>{"socks5",
                                    &Config::SOCKS5,
                                    {
                                        {"host", &SOCKS5Config::Host},
                                        {"port", &SOCKS5Config::Port},
                                        {"max_connections", &SOCKS5Config::MaxConnections},
                                        {"timeout", &SOCKS5Config::Timeout},
                                        {"upstream", &SOCKS5Config::Upstream, "socks5"},
                                        {"upstream_username", &SOCKS5Config::UpstreamUsername},
                                        {"upstream_password", &SOCKS5Config::UpstreamPassword},
                                        {"drain_timeout", &SOCKS5Config::DrainTimeout, 30},
                                    }},
      Section<Config, DatabaseConfig>{"database",
                                      &Config::Database,
                                      {
                                          {"type", &DatabaseConfig::Type, "sqlite"},
                                          {"host", &DatabaseConfig::Host},
                                          {"port", &DatabaseConfig::Port},
                                          {"user", &DatabaseConfig::User},
                                          {"password", &DatabaseConfig::Password},
                                          {"database", &DatabaseConfig::Database},
                                          {"sslmode", &DatabaseConfig::SSLMode},
                                          {"path", &DatabaseConfig::Path, kDefaultDBPath},
                                          {"max_open", &DatabaseConfig::MaxOpen, 16},
                                      }},
      Section<Config, RedisConfig>{"redis",
                                   &Config::Redis,
                                   {
                                       {"enabled", &RedisConfig::Enabled, false},
                                       {"host", &RedisConfig::Host},
                                       {"port", &RedisConfig::Port},
                                       {"password", &RedisConfig::Password},
                                       {"db", &RedisConfig::DB},
                                   }},
      Section<Config, SchedulerConfig>{
          "scheduler",
          &Config::Scheduler,
          {
              {"strategy", &SchedulerConfig::Strategy},
              {"health_check_interval", &SchedulerConfig::HealthCheckInterval},
              {"unlock_check_interval", &SchedulerConfig::UnlockCheckInterval},
              {"node_timeout", &SchedulerConfig::NodeTimeout},
              {"probe", &SchedulerConfig::Probe, true},
              {"node_fail_limit", &SchedulerConfig::NodeFailLimit, 3},
              {"node_fail_pause", &SchedulerConfig::NodeFailPause, 30},
              {"traffic_count_interval", &SchedulerConfig::TrafficCountInterval, 60},
              {"session_ttl", &SchedulerConfig::SessionTTL, 600},
          }},
      Section<Config, LoggingConfig>{"logging",
                                     &Config::Logging,
                                     {
                                         {"level", &LoggingConfig::Level},
                                         {"output", &LoggingConfig::Output},
                                         {"file", &LoggingConfig::File},
                                     }},
      Section<Config, InstallConfig>{"install",
                                     &Config::Install,
                                     {
                                         {"installed", &InstallConfig::Installed, false},
                                     }},
  };
  return schema;
}

// The tree from the top-level mapping, section by section; the first failure wins.
base::Result<Config> Decode(const Value& root) {
  Config c;
  base::Status st;
  // The fold over && stops at the first section whose status is not ok, so st still holds that
  // error afterwards. If "socks5" fails, "database" and the rest are never decoded and cannot
  // overwrite st with a success.
  std::apply([&](const auto&... section) { (void)((st = section.Decode(root, c)).ok() && ...); }, Schema());
  QV_RETURN_IF_ERROR(st);
  return c;
}

// The seven sections of `c` as top-level entries.
std::vector<Entry> Encode(const Config& c) {
  std::vector<Entry> out;
  // A comma fold runs left to right, so the entries come out in schema order; Merge sorts them by
  // key later.
  std::apply([&](const auto&... section) { (out.push_back(section.Encode(c)), ...); }, Schema());
  return out;
}

// Asks the schema itself, so a section added there is also replaced by Merge without a change
// here.
bool IsSection(std::string_view key) {
  return std::apply([&](const auto&... section) { return ((section.name() == key) || ...); }, Schema());
}

// ---------------------------------------------------------------------------
// The file.

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives before any data was read makes read fail with EINTR; nothing is
      // lost, so the call is simply repeated.
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself and hide the reason for the failed read.
      int err = errno;
      ::close(fd);
      return base::Error::New("read " + path + ": " + base::ErrnoText(err));
    }
    // Zero bytes means the end of the file. A short read is no end: the loop appends what came and
    // asks again.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Rewrites the file in place (no temporary file, no rename), so an existing file
// keeps its owner and links. The file holds passwords, so it is for its owner
// only: a new one is created 0600 and an existing one is brought to 0600 before
// anything is written into it.
base::Status WriteInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::ErrnoText(errno));
  // Names the first step that failed. The else-if chain runs no further step after it, so the
  // errno read below belongs to the step named in the message.
  const char* failed = nullptr;
  if (::fchmod(fd, 0600) != 0) {
    failed = "chmod ";
  } else if (!base::WriteAll(fd, text)) {
    failed = "write ";
  } else if (::fsync(fd) != 0) {
    failed = "sync ";
  }
  if (failed != nullptr) {
    int err = errno;
    ::close(fd);
    return base::Error::New(failed + path + ": " + base::ErrnoText(err));
  }
  // close can still report an error, so its result decides the outcome too; the descriptor is not
  // closed a second time.
  if (::close(fd) != 0) return base::Error::New("close " + path + ": " + base::ErrnoText(errno));
  return base::Ok();
}

// Read and parse errors both leave here unchanged, and Load puts the same prefix before either;
// only decoding errors get the other prefix.
base::Result<Value> ReadSettings(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  return internal::ParseDocument(text);
}

// ---------------------------------------------------------------------------
// The process-wide loader: what Load read, which Save starts from.

struct Loader {
  // Guards settings. Load holds it just for the assignment, Save from the merge until the file is
  // written.
  std::mutex mu;
  std::vector<Entry> settings;  // top-level entries, sorted by key
};

Loader& TheLoader() {
  static Loader* loader = new Loader();  // never destroyed: usable until the process ends
  return *loader;
}

// The loader's entries with the seven sections replaced by those of `cfg`, sorted by key.
std::vector<Entry> Merge(const std::vector<Entry>& settings, const Config& cfg) {
  std::vector<Entry> next;
  for (const Entry& e : settings) {
    // Old copies of the seven sections are dropped here, or the result would hold both the old and
    // the new one. With "custom" and "server" in settings, only "custom" is kept; the seven from
    // cfg follow, and sorting gives custom, database, install, logging, redis, scheduler, server,
    // socks5.
    if (!IsSection(e.key)) next.push_back(e);
  }
  for (Entry& e : Encode(cfg)) next.push_back(std::move(e));
  std::stable_sort(next.begin(), next.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return next;
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto settings = ReadSettings(path);
  if (!settings.ok()) return base::Error::Wrap("读取配置文件失败", settings.error());
  {
    Loader& l = TheLoader();
    std::lock_guard lock(l.mu);
    // Copied, since Decode still reads the tree below, and done before decoding: a file that
    // parses but has a value of the wrong type still leaves its entries for a later Save. When
    // reading fails, the loader keeps what it had.
    l.settings = settings->map;
  }
  auto cfg = Decode(*settings);
  if (!cfg.ok()) return base::Error::Wrap("解析配置失败", cfg.error());
  return cfg;
}

base::Status Save(const std::string& path, const Config& cfg) {
  Loader& l = TheLoader();
  // Held across the write as well, so two Saves cannot mix their output in one file, and the later
  // one starts from the entries the earlier one left.
  std::lock_guard lock(l.mu);
  // The loader takes the new entries before the write and keeps them if it fails. A repeated Save
  // loses nothing by that, because the sections are replaced again and the foreign entries are
  // still there.
  l.settings = Merge(l.settings, cfg);
  base::Status st = WriteInPlace(path, internal::Render(l.settings));
  if (!st.ok()) return base::Error::Wrap("写入配置文件失败", st.error());
  return base::Ok();
}

namespace {

// A keyword/value connection-string value: in single quotes, with `'` and `\` escaped.
void AppendConnValue(std::string& out, std::string_view v) {
  // The quotes are written even around an empty value, giving '', so the next keyword is not taken
  // for the value. As an example, a'b\c becomes 'a\'b\\c'.
  out += '\'';
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string DSN(const DatabaseConfig& db) {
  // The path is returned bare, without quoting. Any other type, whatever its text, takes the
  // keyword/value form below.
  if (db.Type == "sqlite") return db.Path;
  // Every keyword but the first carries the space that separates it from the value before it: host
  // db and port 5432 start the string as host='db' port='5432'.
  const std::pair<const char*, std::string> parts[] = {
      {"host=", db.Host},          {" port=", std::to_string(db.Port)}, {" user=", db.User},
      {" password=", db.Password}, {" dbname=", db.Database},           {" sslmode=", db.SSLMode},
  };
  std::string out;
  for (const auto& [keyword, value] : parts) {
    out += keyword;
    AppendConnValue(out, value);
  }
  return out;
}

}  // namespace config
