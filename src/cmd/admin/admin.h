// scheduler-admin: the operator's tool beside the service, for what has no HTTP
// route: installing without the browser (SQLite or PostgreSQL), administrators,
// passwords, and a look at what the configured database holds.
//
// It reads the service's configuration (config::kConfigPath in the working
// directory, or --config PATH) and works on the configured database directly,
// so it also serves while the service runs. Runs on the calling thread and
// blocks on the database and the terminal.
#pragma once

#include <string>
#include <vector>

namespace admin {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

// Runs the command line (without the program name); the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace admin
