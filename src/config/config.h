// The configuration tree of the service and the YAML file it lives in.
//
// Load reads the file once at start; Save writes a whole tree back (the
// installation does this). Both work on one process-wide loader that remembers
// what Load read, so that Save keeps the file's foreign top-level entries. Load
// and Save are serialised by one mutex and may be called from any thread; the
// Config tree itself is a plain value, read-only once loaded.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace config {

// The configuration file, relative to the working directory, and the default
// SQLite file (`database.path`).
inline constexpr const char* kConfigPath = "configs/scheduler.yaml";
inline constexpr const char* kDefaultDBPath = "data/proxy.db";

struct ServerConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Mode;
  // When not empty, the agent routes require "Authorization: Bearer <AgentToken>".
  std::string AgentToken;
  // The HTTP connection caps (0: no limit) and the throttle of failed
  // management logins per client address (LoginFailLimit 0: off). Unlike the
  // other fields these start at their file defaults, so that a tree built in
  // code (the installation writes one) keeps the limits on.
  int64_t MaxConnections = 1024;
  int64_t MaxConnectionsPerIP = 64;
  int64_t LoginFailLimit = 5;      // failures within the window before pauses start
  int64_t LoginFailWindow = 60;    // seconds
  int64_t LoginFailDelay = 1;      // seconds: the first pause, doubled per further failure
  int64_t LoginFailMaxDelay = 30;  // seconds: the longest pause
  // "host:port" of a separate listener that serves only /metrics, without
  // authentication; it must be a loopback address. Empty: /metrics is a
  // management route of the API port, behind the administrator check.
  std::string MetricsListen = "";

  bool operator==(const ServerConfig&) const = default;
};

struct SOCKS5Config {
  std::string Host;
  int64_t Port = 0;
  int64_t MaxConnections = 0;
  int64_t Timeout = 0;  // seconds
  // How the front asks a node for the client's target: "socks5" (also when
  // empty), "http" or "raw"; the service's account on the nodes (no user name:
  // no authentication). The password is a secret: never log it.
  std::string Upstream = "socks5";
  std::string UpstreamUsername = "";
  std::string UpstreamPassword = "";
  // Seconds running relays may go on after SIGTERM or SIGINT before they are
  // cut; 0 (or less) cuts them at once.
  int64_t DrainTimeout = 30;

  bool operator==(const SOCKS5Config&) const = default;
};

struct DatabaseConfig {
  std::string Type;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string SSLMode;
  std::string Path;
  // The most connections the pool holds open at once; 0 or less: the default, 16.
  int64_t MaxOpen = 16;

  bool operator==(const DatabaseConfig&) const = default;
};

struct RedisConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  int64_t DB = 0;

  bool operator==(const RedisConfig&) const = default;
};

struct SchedulerConfig {
  std::string Strategy;
  int64_t HealthCheckInterval = 0;  // seconds
  int64_t UnlockCheckInterval = 0;  // seconds
  int64_t NodeTimeout = 0;          // seconds; 0 or less: 120
  // Whether the health pass probes the online nodes (default true).
  bool Probe = true;
  // A node whose last NodeFailLimit attempts failed is skipped by this process
  // for NodeFailPause seconds.
  int64_t NodeFailLimit = 3;
  int64_t NodeFailPause = 30;         // seconds
  int64_t TrafficCountInterval = 60;  // seconds between counts of a running relay; <= 0: 60
  // Seconds a sticky session keeps its node after its last connection; <= 0: 600.
  int64_t SessionTTL = 600;

  bool operator==(const SchedulerConfig&) const = default;
};

struct LoggingConfig {
  std::string Level;
  std::string Output;
  std::string File;

  bool operator==(const LoggingConfig&) const = default;
};

struct InstallConfig {
  bool Installed = false;

  bool operator==(const InstallConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  SOCKS5Config SOCKS5;
  DatabaseConfig Database;
  RedisConfig Redis;
  SchedulerConfig Scheduler;
  LoggingConfig Logging;
  InstallConfig Install;

  bool operator==(const Config&) const = default;
};

// Reads the YAML file at `path` (whatever its extension). Keys match in any
// letter case; absent keys take their defaults (server.host "0.0.0.0",
// server.port 8080, server.mode "release", socks5.upstream "socks5",
// scheduler.node_fail_limit 3, scheduler.node_fail_pause 30, database.type
// "sqlite", database.path "data/proxy.db", database.max_open 16,
// scheduler.probe true, scheduler.session_ttl 600, socks5.drain_timeout 30) or the zero
// value. Fails with
// "读取配置文件失败: ..." when the file can't be read or isn't YAML, and with
// "解析配置失败: ..." when a value doesn't convert to its field's type.
base::Result<Config> Load(const std::string& path);

// Writes `cfg` to `path` in place: the seven sections from `cfg`, every other
// top-level entry of the file that Load read kept as read. Fails with
// "写入配置文件失败: ...".
base::Status Save(const std::string& path, const Config& cfg);

// The connection string of the database section: the path for type "sqlite",
// otherwise a PostgreSQL keyword/value string with every value quoted. It
// carries the password: never log it.
std::string DSN(const DatabaseConfig& db);

}  // namespace config
