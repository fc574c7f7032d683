// Passwords for the administrator tool, never from its command line (where
// every user of the machine could read them in the process list).
//
// Not thread-safe: the tool reads one password at a time on its main thread.
// Blocks until a line is read.
#pragma once

#include <string>

#include "base/result.h"

namespace admin {

// A new password. On a terminal: asked for twice on standard error with echo
// off, and both must agree. Otherwise: the first line of standard input (its
// line end taken off). An empty password, a missing line, and a password that
// bcrypt cannot take whole (over 72 bytes, a NUL byte) are errors.
base::Result<std::string> ReadNewPassword(const std::string& user);

}  // namespace admin
