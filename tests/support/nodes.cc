/*
 * Runs real proxies and a Python origin as child processes on loopback ports and ends them again.
 * A fixture's constructor prepares what its program needs and hands Launch a function from port to
 * argv; Launch draws a port, starts the child and polls until it accepts a connection, with a new
 * port on each retry. The shared state of a child is pid_, positive while an unreaped child
 * exists: Exited looks without reaping, and Reap collects the status and clears it. Keeping that
 * order lets the process group be killed while its number is still reserved.
 */
#include "nodes.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;

// Binds a socket of that family to the loopback address and that port (0: any);
// the port bound, or 0.
uint16_t BindLoopback(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // sockaddr_storage is big enough and aligned for both families; zeroing it leaves fields not set
  // below, such as the IPv6 scope id, at 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  uint16_t bound = 0;
  // getsockname replaces a requested port 0 by the number the kernel assigned. If either call
  // fails, bound stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // This releases the port again, so the number is only a candidate: another process can take it
  // before the child binds it, which is why Launch retries.
  close(fd);
  return bound;
}

bool Connects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string RandomHex(size_t bytes) {
  std::ifstream f("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  f.read(raw.data(), static_cast<std::streamsize>(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // As unsigned char, c >> 4 stays within 0 to 15; a negative signed byte would index before the
  // table. 0xa7 becomes "a7", so 12 bytes give 24 characters.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A SHA-512 crypt(3) hash of the password with a fresh salt, as shadow(5) holds it.
std::string ShadowHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt takes them from the system; a count of 0 selects the
  // method's default cost.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  // crypt_data is tens of kilobytes, hence the heap; make_unique also zeroes it, as crypt_r
  // expects before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_r failed");
  // The hash lies inside *data, so it is copied into the returned string before data is freed.
  return hash;
}

// Uses nothing but write and strlen, so the forked child can call it before exec, where a stream
// or an allocation could wait for a lock that another thread held at the fork.
void WriteLine(int fd, const char* text) {
  ssize_t n = write(fd, text, strlen(text));
  (void)n;
}

// The origin: one ThreadingHTTPServer per loopback address, both on one port.
constexpr const char* kOriginScript = R"PY(import http.server, socket, ssl, sys, threading

port = int(sys.argv[1])
tls = len(sys.argv) > 3
scheme = "https" if tls else "http"

class Handler(http.server.BaseHTTPRequestHandler):
    def setup(self):
        if tls:
            self.request.do_handshake()
        super().setup()

    def do_GET(self):
        body = ("origin host=%s path=%s scheme=%s\n" % (self.headers.get("Host", ""), self.path, scheme)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("origin %s %s\n" % (self.address_string(), fmt % args))
        sys.stderr.flush()

class Server4(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET
    daemon_threads = True

    def handle_error(self, request, client_address):
        sys.stderr.write("origin %s: %s\n" % (client_address, sys.exc_info()[1]))
        sys.stderr.flush()

class Server6(Server4):
    address_family = socket.AF_INET6

servers = [Server4(("127.0.0.1", port), Handler), Server6(("::1", port), Handler)]
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    for s in servers:
        s.socket = ctx.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
servers[0].serve_forever()
)PY";

}  // namespace

// Lets the kernel pick an IPv4 port and then tries the same number on ::1; a number taken there
// costs one attempt. Where ::1 cannot be bound at all, all 50 attempts fail and it throws.
uint16_t FreeLoopbackPort(bool bothFamilies) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = BindLoopback(AF_INET, 0);
    if (port == 0) continue;
    if (!bothFamilies || BindLoopback(AF_INET6, port) == port) return port;
  }
  throw std::runtime_error("no free loopback port");
}

// Wait reaps the child, so the destructor's Stop finds pid_ at -1 and does nothing. There is no
// time limit: a program that does not end blocks the caller.
int RunProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  ChildProcess child;
  child.Start(argv, logPath);
  return child.Wait();
}

void ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                         const std::vector<BindMount>& binds) {
  // pid_ can follow one child, so an earlier one is ended before it is replaced.
  Stop();
  if (argv.empty()) throw std::invalid_argument("ChildProcess::Start: no program");
  // Everything the child needs is made before fork: after it, only calls that
  // are safe in the child of a threaded process.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Appending keeps the output of earlier attempts. The dup2 copies made in the child do not
  // inherit O_CLOEXEC, so they survive exec as descriptors 0, 1 and 2.
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    throw std::runtime_error("cannot open " + logPath + ": " + strerror(errno));
  }

  const pid_t pid = fork();
  if (pid < 0) {
    close(logFd);
    close(nullFd);
    throw std::runtime_error(std::string("fork: ") + strerror(errno));
  }
  if (pid == 0) {
    // The group's number becomes the child's own PID, so kill(-pid) reaches the program and what
    // it forks, but not the test process.
    setpgid(0, 0);
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    // The test process may ignore SIGPIPE or block signals; the program starts
    // with the defaults, so that SIGTERM ends it.
    signal(SIGPIPE, SIG_DFL);
    // The signal mask and ignored signals survive exec, so both are reset here. Handlers need no
    // reset, because exec drops them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!binds.empty()) {
      // Where / is a shared mount, the bind mounts below would also appear in the parent's
      // namespace and cover the host's files; MS_PRIVATE on the whole tree stops that.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        WriteLine(2, "child: cannot make a private mount namespace\n");
        // _exit skips the exit handlers and the stdio buffers copied from the test process, which
        // exit would run and flush a second time.
        _exit(126);
      }
      for (const auto& b : binds) {
        if (mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          WriteLine(2, "child: bind mount failed\n");
          _exit(126);
        }
      }
    }
    // No descriptor of the test (listeners, sockets under test) may live on in the program.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(args[0], args.data());
    // execv returns only on failure, and 127 is the status that RunProgram then hands to its
    // caller.
    WriteLine(2, "child: exec failed\n");
    _exit(127);
  }
  close(logFd);
  close(nullFd);
  setpgid(pid, pid);  // also from here, so that Stop finds the group whoever runs first
  pid_ = pid;
}

// WNOWAIT leaves an exited child as a zombie, so its PID stays reserved until Reap.
bool ChildProcess::Exited(bool block) {
  siginfo_t info{};
  // With WNOHANG and no exit yet, waitid succeeds without naming a child; si_pid is then still 0
  // and the result is false.
  info.si_pid = 0;
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  // An interrupted wait counts as not exited, so the blocking loops call again. Other errors, such
  // as ECHILD, count as exited, or those loops would spin forever.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) return errno != EINTR;
  return info.si_pid != 0;
}

// Call this only after Exited returned true: the SIGKILL goes to the leader as well. pid_ must be
// positive, since -1 would turn the group kill into a signal to process 1.
int ChildProcess::Reap() {
  // The leader is a zombie until waitpid: its number, and with it the group's,
  // cannot be taken by another process, so this reaches only what it started.
  kill(-pid_, SIGKILL);
  int status = 0;
  const pid_t r = waitpid(pid_, &status, 0);
  pid_ = -1;
  // An exit with status 3 returns 3; a death by signal is not WIFEXITED and gives -1.
  return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// More than a query: the first call after the exit reaps the child and drops its status, so a
// later Wait returns -1.
bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  if (!Exited(false)) return true;
  Reap();
  return false;
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  while (!Exited(true)) {
  }
  return Reap();
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  if (!Exited(false)) {
    // SIGTERM goes to the leader alone, which leaves it up to 5 s to end its own workers; Reap
    // kills whatever remains of the group.
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      exited = Exited(false);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no deadline.
      while (!Exited(true)) {
      }
    }
  }
  Reap();
}

std::string LoopbackDaemon::Log() const {
  std::string out;
  for (const auto& f : logs_) {
    const std::string text = ReadFile(f);
    if (text.empty()) continue;
    out += "--- " + f + "\n" + text;
    if (text.back() != '\n') out += '\n';
  }
  return out;
}

bool LoopbackDaemon::WaitListening(uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < until) {
    // Checked before connecting, so a child that has already exited fails the attempt at once
    // instead of after 10 s.
    if (!child_.Running()) return false;
    if (Connects(port)) {
      // Someone listens; a child that lost the port to another process exits
      // at once, so it must still run a moment later.
      std::this_thread::sleep_for(50ms);
      return child_.Running();
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void LoopbackDaemon::Launch(const std::string& what,
                            const std::function<std::vector<std::string>(uint16_t)>& argvFor,
                            const std::vector<ChildProcess::BindMount>& binds, bool bothFamilies) {
  const std::string out = dir_.file("output.log");
  // Goes in front of a log that a constructor registered earlier, such as Dante's, so Log shows
  // the program's plain output first.
  logs_.insert(logs_.begin(), out);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeLoopbackPort(bothFamilies);
    // argvFor runs once per attempt, so a configuration file that names the port must be written
    // inside it.
    child_.Start(argvFor(port), out, binds);
    if (WaitListening(port)) {
      port_ = port;
      return;
    }
    child_.Stop();
  }
  throw std::runtime_error(what + " did not start listening:\n" + Log());
}

Microsocks::Microsocks(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {
  Launch("microsocks", [&](uint16_t port) {
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!username_.empty()) argv.insert(argv.end(), {"-u", username_, "-P", password_});
    return argv;
  });
}

bool DanteUsersSupported(std::string* why) {
  if (geteuid() != 0) {
    if (why) *why = "Dante's username method needs root here (private passwd and shadow files)";
    return false;
  }
  // Tried once per process, in a forked child: calling unshare here would move the test process
  // itself into a new namespace.
  static const bool canUnshare = [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  if (!canUnshare && why) *why = "no private mount namespace can be made here";
  return canUnshare;
}

Dante::Dante(bool withUser) {
  const bool root = geteuid() == 0;
  std::vector<ChildProcess::BindMount> binds;
  if (withUser) {
    std::string why;
    if (!DanteUsersSupported(&why)) throw std::runtime_error("Dante with a user: " + why);
    username_ = "qvnode";
    password_ = RandomHex(12);
    // Only the accounts Dante looks up: root and nobody (user.privileged and
    // user.unprivileged) and the test user.
    std::string passwd;
    std::istringstream system(ReadFile("/etc/passwd"));
    for (std::string line; std::getline(system, line);) {
      // The colon is part of the match, so an account whose name merely begins with root is left
      // out.
      if (line.starts_with("root:") || line.starts_with("nobody:")) passwd += line + "\n";
    }
    // The x in the password field refers the check to the shadow file, which holds the hash.
    passwd += username_ + ":x:64123:65534::/nonexistent:/usr/sbin/nologin\n";
    WriteFile(dir_.file("passwd"), passwd);
    WriteFile(dir_.file("shadow"), username_ + ":" + ShadowHash(password_) + ":19000:0:99999:7:::\n");
    // The modes apply to the bind-mounted files too: passwd must stay readable after danted drops
    // to nobody, whatever the umask was. The directory's 0700 mode is no obstacle, as the mount
    // attaches the file itself.
    chmod(dir_.file("passwd").c_str(), 0644);
    chmod(dir_.file("shadow").c_str(), 0600);
    binds = {{dir_.file("passwd"), "/etc/passwd"}, {dir_.file("shadow"), "/etc/shadow"}};
  }
  // Registered before Launch, so that the error Launch throws can already show it.
  logs_.push_back(dir_.file("danted.log"));
  Launch(
      "danted",
      [&](uint16_t port) {
        std::string conf = "logoutput: " + dir_.file("danted.log") + "\n" +
                           "internal: 127.0.0.1 port = " + std::to_string(port) + "\n" +
                           "external: 127.0.0.1\n"
                           "external: ::1\n"
                           "clientmethod: none\n" +
                           "socksmethod: " + (withUser ? "username" : "none") + "\n";
        // Switching users takes root, so without it these lines are left out.
        if (root) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
        conf +=
            "client pass { from: 0/0 to: 0/0 }\n"
            "socks pass { from: 0/0 to: 0/0 }\n";
        WriteFile(dir_.file("danted.conf"), conf);
        return std::vector<std::string>{"/usr/sbin/danted", "-f", dir_.file("danted.conf")};
      },
      binds);
}

Tinyproxy::Tinyproxy(std::vector<uint16_t> connectPorts, std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {
  Launch("tinyproxy", [&](uint16_t port) {
    std::string conf = "Port " + std::to_string(port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 64\n"
                       "LogLevel Info\n";
    for (uint16_t p : connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
    if (!username_.empty()) conf += "BasicAuth " + username_ + " " + password_ + "\n";
    WriteFile(dir_.file("tinyproxy.conf"), conf);
    // -d keeps tinyproxy in the foreground. As a daemon it would leave the tracked child, whose
    // exit WaitListening takes for a failed start.
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")};
  });
}

Origin::Origin(bool tls) : tls_(tls) {
  WriteFile(dir_.file("origin.py"), kOriginScript);
  if (tls_) {
    // -nodes leaves the key unencrypted, since the script has no passphrase to give. The
    // alternative names cover the loopback forms a client may check.
    const int rc = RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir_.file("key.pem"), "-out", dir_.file("cert.pem"), "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"},
        dir_.file("openssl.log"));
    if (rc != 0) throw std::runtime_error("openssl req failed:\n" + ReadFile(dir_.file("openssl.log")));
  }
  // The readiness probe connects and closes without a TLS handshake. The script does handshakes in
  // the connection's own thread, so such a probe does not hold up the accept loop.
  Launch(
      tls_ ? "https origin" : "http origin",
      [&](uint16_t port) {
        std::vector<std::string> argv = {"/usr/bin/python3", dir_.file("origin.py"), std::to_string(port)};
        // These two make len(sys.argv) 4, which switches the script to TLS. The certificate comes
        // first because load_cert_chain takes it first.
        if (tls_) argv.insert(argv.end(), {dir_.file("cert.pem"), dir_.file("key.pem")});
        return argv;
      },
      {}, true);
}

// Must match the body do_GET builds byte for byte, final newline included. host carries the port
// as the client sent it, for example localhost:8443.
std::string Origin::PageFor(const std::string& host, const std::string& path) const {
  return "origin host=" + host + " path=" + path + " scheme=" + (tls_ ? "https" : "http") + "\n";
}

}  // namespace qvtest
