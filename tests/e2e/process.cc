/*
 * Runs one child process and talks to it over loopback. The child writes standard output and
 * standard error to two files, which the readers open afresh on each call, so a log query sees
 * whatever has been written up to then. Running, Wait, Signal and the destructor share the record
 * of whether waitpid has collected the child; once it has, the pid is neither signalled nor waited
 * on again, since the system may reuse it. The free functions find a port, make one HTTP exchange
 * and run a shell command.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvtest {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Process::Process(const std::string& binary, const std::string& dir) {
  out_ = dir + "/.stdout";
  err_ = dir + "/.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they are added, so the opens below happen after
  // this change of directory. `dir` must be absolute, or the child and Slurp would resolve the
  // output paths differently.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Truncation gives each start in the same directory an empty log, so WaitForLog cannot match a
  // line of an earlier run.
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the caller's signal mask, and a blocked SIGTERM would stay
  // pending. The mask takes effect only with the flag set below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv, environ) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

bool Process::Running() {
  if (reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // Death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) {
      // The child is reaped here and status_ keeps its initial -1, so a later Wait also returns
      // -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::Stdout() const {
  return Slurp(out_);
}
std::string Process::Stderr() const {
  return Slurp(err_);
}

std::vector<boost::json::object> Process::Log() const {
  std::vector<boost::json::object> out;
  std::istringstream in(Stderr());
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    // The error code form does not throw. A line caught half written fails to parse and is picked
    // up by a later call.
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

bool Process::WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& o : Log()) {
      if (o.contains("msg") && o.at("msg").as_string() == msg) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

HttpReply HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers) {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return reply;
  }
  // "Connection: close" is what ends the read loop below, which reads until the server closes.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto sp = raw.find(' ');
  if (sp == std::string::npos) return reply;
  // In "HTTP/1.1 200 OK" the first space precedes the status, and atoi stops at the next one.
  reply.status = std::atoi(raw.c_str() + sp + 1);
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.headers = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    // Undo chunked transfer coding when the server used it.
    if (reply.headers.find("chunked") != std::string::npos) {
      std::string decoded;
      size_t p = 0;
      while (p < reply.body.size()) {
        size_t eol = reply.body.find("\r\n", p);
        if (eol == std::string::npos) break;
        // With "5\r\nhello\r\n0\r\n\r\n", eol is 1, five bytes are taken from offset 3, and p
        // moves to 10, where size 0 ends the loop.
        size_t len = std::stoul(reply.body.substr(p, eol - p), nullptr, 16);
        if (len == 0) break;
        decoded += reply.body.substr(eol + 2, len);
        p = eol + 2 + len + 2;
      }
      reply.body = decoded;
    }
  }
  return reply;
}

int Shell(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  if (out) *out = s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qvtest
