// Runs the service binary as a child process in a directory of its own, with its
// standard output and standard error kept in files, for whole-process tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace qvtest {

class Process {
 public:
  // Starts `binary` with no arguments in `dir`.
  Process(const std::string& binary, const std::string& dir);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; returns the exit status, or -1 after the time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // The JSON log lines written so far (non-JSON lines are skipped).
  std::vector<boost::json::object> Log() const;
  // Waits until a log line with that message appears; false after the time-out.
  bool WaitForLog(const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_, err_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// One HTTP/1.1 request over a fresh connection to 127.0.0.1:port; returns status and body
// (status 0 when the connection failed).
struct HttpReply {
  int status = 0;
  std::string body;
  std::string headers;
};
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::vector<std::string>& headers = {});

// Runs a shell command, returns its exit status and fills `out` with its standard output.
int Shell(const std::string& cmd, std::string* out = nullptr);

}  // namespace qvtest
