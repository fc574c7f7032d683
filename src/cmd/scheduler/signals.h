// SIGINT and SIGTERM are blocked in every thread from the start of main and
// received by sigwait in main alone, so a signal is never lost to another
// thread; the shutdown asks again for a second one while it drains.
#pragma once

#include <chrono>

namespace cmd {

void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM and returns its number.
int WaitForTerminationSignal();
// Waits at most `timeout` for SIGINT or SIGTERM; its number, or 0 when none came.
int WaitForTerminationSignalFor(std::chrono::milliseconds timeout);

}  // namespace cmd
