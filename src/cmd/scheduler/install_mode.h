// Install mode: the web front-end under web/dist and the install endpoints, until
// SIGINT or SIGTERM.
#pragma once

#include <memory>

#include "base/log.h"
#include "config/config.h"

namespace http {
class Router;
struct Request;
struct Response;
}  // namespace http

namespace cmd {

// The front-end's files for a GET or HEAD of normal operation that no route
// takes, by the file rules of install mode: "/" and "/favicon.ico" their file,
// "/assets/..." the file below web/dist/assets (index.html when it cannot be
// opened), any other path index.html (with the ".." and "/index.html" rules).
// Only when WebDistPresent(). Thread-safe; reads files.
http::Response ServeWebDist(const http::Request& req);
// True when web/dist is a directory (relative to the working directory).
bool WebDistPresent();

// The route table of install mode (exposed for tests).
void setupInstallRoutes(http::Router& router, std::shared_ptr<base::Logger> logger);

// Serves on server.host:server.port and returns after the first SIGINT or
// SIGTERM. The server is not shut down: requests still in flight end with the
// process, which exits right after.
void startInstallMode(const config::Config& cfg, std::shared_ptr<base::Logger> logger);

}  // namespace cmd
