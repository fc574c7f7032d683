// Install mode: the web front-end under web/dist and the install endpoints, until
// SIGINT or SIGTERM.
#pragma once

#include <memory>

#include "base/log.h"
#include "config/config.h"

namespace http {
class Router;
}

namespace cmd {

// The route table of install mode (exposed for tests).
void setupInstallRoutes(http::Router& router, std::shared_ptr<base::Logger> logger);

// Serves on server.host:server.port and returns after the first SIGINT or
// SIGTERM. The server is not shut down: requests still in flight end with the
// process, which exits right after.
void startInstallMode(const config::Config& cfg, std::shared_ptr<base::Logger> logger);

}  // namespace cmd
