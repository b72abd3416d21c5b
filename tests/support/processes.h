// Processes as /proc shows them, for tests that check that a stopped
// operation or application leaves no child behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::testing {

// A process: its name and its start time (clock ticks since boot), which
// together tell it from a later process given the same pid.
struct ProcessInfo {
  pid_t pid = 0;
  std::string name;
  unsigned long long start_ticks = 0;
  bool operator==(const ProcessInfo& o) const { return pid == o.pid && name == o.name && start_ticks == o.start_ticks; }
};

// The process `pid` as it is now, or nothing when it is gone (a zombie
// counts as gone: it runs no more). `parent` gets its parent's pid.
std::optional<ProcessInfo> process_info(pid_t pid, pid_t* parent = nullptr);

// The running children of `pid` (zombies left out).
std::vector<ProcessInfo> child_processes(pid_t pid);

// The pids of this process's children, zombies included.
std::vector<int> child_pids();

// A RunOptions::write_input (process_runner.h) that hands a child `bytes`,
// in order, as its standard input; `bytes` must outlive it.
std::function<std::size_t(char* buffer, std::size_t capacity)> input_from(const std::string& bytes);

// Waits until `pid` has a running child called `name`; answers all its
// children at that moment, or nothing when none came within `seconds`.
std::vector<ProcessInfo> wait_for_child(pid_t pid, const std::string& name, double seconds);

// True once none of `processes` runs any more (its pid gone, or another
// process's by now), within `seconds`.
bool all_gone(const std::vector<ProcessInfo>& processes, double seconds);

}  // namespace quorlen::testing
