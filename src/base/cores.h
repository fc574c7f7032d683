// How many cores this process may run on.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

// The cores of the process's affinity mask (taskset, a unit's CPUAffinity, a
// container's cpuset), not every core of the machine: thread pools sized by it
// do not take turns on fewer cores than they have threads.
inline unsigned Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace base
