// SIGINT and SIGTERM are blocked in every thread from the start of main and
// received by one sigwait, so a signal is never lost to another thread and a
// second one while the service shuts down has no further effect.
#pragma once

namespace cmd {

void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM and returns its number.
int WaitForTerminationSignal();

}  // namespace cmd
