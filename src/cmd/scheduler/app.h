// Startup and shutdown of the whole service.
#pragma once

namespace cmd {

// Loads config::kConfigPath from the working directory and runs the service
// until SIGINT or SIGTERM. Returns the exit status (0 after a signal); a fatal
// startup failure ends the process with status 1.
int Main();

}  // namespace cmd
