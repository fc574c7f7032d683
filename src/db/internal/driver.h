// The two drivers behind Conn. Internal to the db library: nothing outside
// src/db includes this header.
//
// Opening blocks on the file or the network; a connection it returns is used by
// one thread at a time (the pool in db.cc hands it out).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "db/db.h"

namespace db::internal {

// Opens a SQLite connection on the file `path` (busy time-out 5 s, WAL journal,
// synchronous FULL, foreign keys off); a missing file is created with mode 0600.
// Fails when the directory doesn't exist.
base::Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path, bool readOnly = false);
// Opens a PostgreSQL connection with a keyword/value connection string or URI,
// with the connect and statement time-outs of `options` unless `dsn` sets them.
base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn, const PoolOptions& options);

}  // namespace db::internal
