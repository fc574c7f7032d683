// A PostgreSQL 15 server of the test's own, for cases that stop or restart the
// server under a running pool: the shared test server must keep serving the
// other tests. Like scripts/with-postgres.sh it keeps its data in a temporary
// directory, listens on a free loopback port, trusts local logins and, as root,
// runs as the user postgres. Blocking; one thread at a time.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support.h"

namespace dbtest {

class PrivatePg {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  PrivatePg() = default;
  PrivatePg(const PrivatePg&) = delete;
  PrivatePg& operator=(const PrivatePg&) = delete;
  ~PrivatePg() {
    if (running_) (void)Ctl("-m immediate -w -t 30 stop");
  }

  // Creates the cluster and starts it; the failure's text in *err.
  bool Start(std::string* err) {
    if (!std::filesystem::exists(std::string(kBin) + "/initdb")) {
      *err = "PostgreSQL 15 binaries not installed";
      return false;
    }
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr || chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *err = "cannot hand the directory to the user postgres";
        return false;
      }
      as_ = "runuser -u postgres -- ";
    }
    if (!Sh(std::string(kBin) + "/initdb -D " + Data() + " -U postgres --auth=trust --encoding=UTF8 " +
            "--locale=C.UTF-8 >" + dir_.file("initdb.log") + " 2>&1")) {
      *err = "initdb failed: " + qvtest::ReadFile(dir_.file("initdb.log"));
      return false;
    }
    port_ = FreeLoopbackPort();
    if (!StartServer()) {
      *err = "the server did not start: " + qvtest::ReadFile(dir_.file("server.log"));
      return false;
    }
    return true;
  }

  std::string dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  }

  bool StartServer() {
    running_ = Ctl("-l " + dir_.file("server.log") +
                   " -w -t 60 start -o \"-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                   " -c unix_socket_directories=" + dir_.path().string() + " -c fsync=off\"");
    return running_;
  }
  // A fast stop: the server ends every session and exits.
  bool Stop() {
    const bool ok = Ctl("-m fast -w -t 60 stop");
    if (ok) running_ = false;
    return ok;
  }
  bool Restart() { return Ctl("-m fast -w -t 60 restart"); }

 private:
  std::string Data() const { return dir_.file("data"); }

  bool Sh(const std::string& cmd) const { return std::system((as_ + cmd).c_str()) == 0; }
  bool Ctl(const std::string& args) const {
    return Sh(std::string(kBin) + "/pg_ctl -D " + Data() + " " + args + " >/dev/null 2>&1");
  }

  static int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  qvtest::TempDir dir_;
  std::string as_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace dbtest
