// The number of processors this process may run on.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorlen {

// The processors of the process's affinity mask (a container or `taskset`
// may allow fewer than the machine has), else the machine's count; at least
// one. Sizes the engine's helper threads.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quorlen
