#include "cmd/admin/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/bcrypt.h"
#include "base/coding.h"

namespace admin {
namespace {

constexpr size_t kMaxLine = 4096;

// One line from standard input, byte by byte so that nothing past the line is
// taken from a pipe that another reader might share. nullopt at end of input
// before any byte; an error past kMaxLine.
base::Result<std::optional<std::string>> ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New("read standard input: " + base::ErrnoText(errno));
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() >= kMaxLine) return base::Error::New("password line longer than 4096 bytes");
    line.push_back(c);
  }
  if (!any) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

// The terminal's settings while echo is off, for the signal handler that puts
// them back when the tool is interrupted at the prompt.
struct termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

void RestoreAndExit(int sig) {
  if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(128 + sig);
}

void Say(std::string_view text) {
  (void)base::WriteAll(STDERR_FILENO, text);
}

// One line typed at the terminal without echo. The prompt is written only once
// echo is off, so nothing typed after it shows.
base::Result<std::optional<std::string>> Prompt(std::string_view text) {
  struct termios t;
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return base::Error::New("terminal: " + base::ErrnoText(errno));
  g_saved = t;
  struct sigaction sa {};
  sa.sa_handler = RestoreAndExit;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt, oldTerm, oldHup;
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGHUP, &sa, &oldHup);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ECHONL;  // the Enter key still ends the line visibly
  g_echoOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  Say(text);
  auto line = ReadLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_echoOff = 0;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  return line;
}

}  // namespace

base::Result<std::string> ReadNewPassword(const std::string& user) {
  std::optional<std::string> password;
  if (::isatty(STDIN_FILENO)) {
    QV_ASSIGN_OR_RETURN(password, Prompt("New password for " + user + ": "));
    if (password && !password->empty()) {
      QV_ASSIGN_OR_RETURN(auto again, Prompt("Repeat the password: "));
      if (!again || *again != *password) return base::Error::New("the passwords do not match");
    }
  } else {
    QV_ASSIGN_OR_RETURN(password, ReadLine());
  }
  if (!password) return base::Error::New("no password on standard input");
  if (password->empty()) return base::Error::New("empty password");
  // bcrypt would check only a prefix of such a password.
  if (password->size() > base::kBcryptMaxPassword)
    return base::Error::New("the password is longer than 72 bytes");
  if (password->find('\0') != std::string::npos) return base::Error::New("the password holds a NUL byte");
  return std::move(*password);
}

}  // namespace admin
