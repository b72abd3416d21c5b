// The number of processors this process may run on.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorlen {

// The processors a program that runs several engine operations at once
// gives each of them (0: no share, each may use all). Set before the first
// engine is built; read by usable_cores().
inline std::atomic<unsigned> core_share{0};

// The processors of the process's affinity mask (a container or `taskset`
// may allow fewer than the machine has), else the machine's count, and no
// more than the core share when one is set; at least one. Sizes the
// engine's helper threads.
inline unsigned usable_cores() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(std::max(0, CPU_COUNT(&set)));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  const unsigned share = core_share.load();
  return share > 0 ? std::min(n, share) : n;
}

}  // namespace quorlen
