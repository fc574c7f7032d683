/*
 * Turns SIGINT and SIGTERM into values that a waiting thread collects, with no handler involved.
 * BlockTerminationSignals has to run before other threads start, because a new thread inherits its
 * creator's mask; both waits then take a pending signal from the same set.
 */
#include "cmd/scheduler/signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace cmd {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its socket must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForTerminationSignal() {
  sigset_t set = TerminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

int WaitForTerminationSignalFor(std::chrono::milliseconds timeout) {
  sigset_t set = TerminationSet();
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed from a fixed end, so an interrupted wait doesn't start over; at zero,
    // sigtimedwait still picks up a pending signal.
    const auto left = std::max(std::chrono::nanoseconds::zero(),
                               std::chrono::nanoseconds(end - std::chrono::steady_clock::now()));
    timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;  // EINTR: another signal interrupted the wait
  }
}

}  // namespace cmd
