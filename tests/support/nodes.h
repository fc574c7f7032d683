// Real proxy nodes and origin servers for the tests, run as child processes on
// free loopback ports.
//
// Each fixture writes what its program needs into a temporary directory of its
// own, starts the program in a process group of its own, waits until its port
// accepts connections, and when destroyed ends it by its PID (SIGTERM, then
// SIGKILL after 5 s; what is left of its process group, such as Dante's worker
// processes, gets SIGKILL). A program that does not come up throws
// std::runtime_error with its log. The programs log to files in the directory
// (Log() shows them), never to the test's output.
//
// How each one runs:
//   - Microsocks: `microsocks -i 127.0.0.1 -p PORT [-u USER -P PASS]`.
//   - Dante: `/usr/sbin/danted -f DIR/danted.conf`, listening on 127.0.0.1 and
//     going out from 127.0.0.1 and ::1, clients and targets unrestricted. With a
//     user, `socksmethod: username` (only that method is accepted). Dante checks
//     such users against the system's passwd and shadow files; the fixture runs
//     it in a mount namespace of its own where /etc/passwd and /etc/shadow are
//     replaced (bind mounts) by files holding root, nobody and one test user
//     with a fresh random password. Nothing of the machine's own accounts is
//     read or changed. This needs root (DanteUsersSupported()).
//   - Tinyproxy: `tinyproxy -d -c DIR/tinyproxy.conf` with `Listen 127.0.0.1`,
//     `Allow 127.0.0.1`, one `ConnectPort` per allowed port (no list: tinyproxy
//     allows every port) and `BasicAuth USER PASS` with a user.
//   - Origin: `/usr/bin/python3 DIR/origin.py` serving HTTP (or HTTPS with a
//     self-signed certificate made by `openssl req -x509` for localhost,
//     127.0.0.1 and ::1) on one port of both 127.0.0.1 and ::1. Every GET is
//     answered 200 with the body "origin host=HOST path=PATH scheme=SCHEME\n",
//     HOST being the request's Host header, so different targets through one
//     node get different pages.
//
// Not thread-safe: each fixture belongs to one test thread. Constructors block
// until the program listens (or fail after 10 s).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace qvtest {

// A TCP port of 127.0.0.1 (and with bothFamilies of ::1 too) that was free a
// moment ago.
uint16_t FreeLoopbackPort(bool bothFamilies = false);

// Runs argv (argv[0] a path) to its end; its exit status (127 when it could
// not be run, -1 when a signal ended it). Standard output and standard error go to logPath.
int RunProgram(const std::vector<std::string>& argv, const std::string& logPath);

// One child program in a process group of its own.
class ChildProcess {
 public:
  // A file bind-mounted over another in the child's own mount namespace.
  struct BindMount {
    std::string source;
    std::string target;
  };

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv with standard input from /dev/null and standard output and error
  // appended to logPath. With binds, the child first gets a private mount
  // namespace with those bind mounts (root only; the child exits with status
  // 126 and a line in the log when that fails).
  void Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<BindMount>& binds = {});
  // SIGTERM, up to 5 s for the exit, then SIGKILL; then SIGKILL to whatever is
  // left of the child's process group. Nothing when no child runs.
  void Stop();
  // False once the child has exited (it is reaped then).
  bool Running();
  // Waits for the child's exit; its exit status, or -1 when it was killed by a
  // signal or none runs.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  // Whether the child has exited, leaving it unreaped.
  bool Exited(bool block);
  // SIGKILL to the rest of the group, then waitpid; the exit status or -1.
  int Reap();

  pid_t pid_ = -1;
};

// Shared by the fixtures: the directory, the child and its port.
class LoopbackDaemon {
 public:
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the program has logged so far.
  std::string Log() const;
  const TempDir& dir() const { return dir_; }
  // Ends the program now (the destructor does it otherwise).
  void Stop() { child_.Stop(); }

 protected:
  LoopbackDaemon() = default;
  ~LoopbackDaemon() = default;
  // Starts argvFor(port) on a free port, a new one on each of three attempts,
  // until the program listens on 127.0.0.1:port.
  void Launch(const std::string& what, const std::function<std::vector<std::string>(uint16_t)>& argvFor,
              const std::vector<ChildProcess::BindMount>& binds = {}, bool bothFamilies = false);
  // Waits until the program listens on 127.0.0.1:port while it runs.
  bool WaitListening(uint16_t port);

  TempDir dir_;
  ChildProcess child_;
  uint16_t port_ = 0;
  std::vector<std::string> logs_;  // the files Log() shows
};

class Microsocks : public LoopbackDaemon {
 public:
  // With a user name, microsocks accepts only the username/password method.
  explicit Microsocks(std::string username = "", std::string password = "");
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

 private:
  std::string username_, password_;
};

// True when Dante can be run with a user of its own here (root, and a private
// mount namespace can be made); otherwise why not in *why.
bool DanteUsersSupported(std::string* why);

class Dante : public LoopbackDaemon {
 public:
  // withUser: the username method with a test user and a random password.
  explicit Dante(bool withUser = false);
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

 private:
  std::string username_, password_;
};

class Tinyproxy : public LoopbackDaemon {
 public:
  // connectPorts: the target ports CONNECT may reach (empty: every port).
  explicit Tinyproxy(std::vector<uint16_t> connectPorts, std::string username = "",
                     std::string password = "");
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

 private:
  std::string username_, password_;
};

class Origin : public LoopbackDaemon {
 public:
  explicit Origin(bool tls = false);
  bool tls() const { return tls_; }
  // The certificate (PEM) a TLS client must trust; empty without TLS.
  std::string certPath() const { return tls_ ? dir_.file("cert.pem") : std::string(); }
  // The page this origin answers for a GET of `path` with that Host header.
  std::string PageFor(const std::string& host, const std::string& path = "/") const;

 private:
  bool tls_;
};

}  // namespace qvtest
