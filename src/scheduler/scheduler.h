// The node scheduler: the Selector that picks a backend node per connection, the
// HealthChecker with its probe, and the NodeRepository and NodeCache interfaces they read.
#pragma once

#include "scheduler/health_checker.h"  // IWYU pragma: export
#include "scheduler/interfaces.h"      // IWYU pragma: export
#include "scheduler/probe.h"           // IWYU pragma: export
#include "scheduler/selector.h"        // IWYU pragma: export
