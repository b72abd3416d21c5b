/*
 * Reads process facts from /proc and builds on them the listings of children and the polls that
 * wait for a child to appear or for processes to end. Each listing is a snapshot: a process may
 * end while it is taken, and is then left out. Waiting for an end compares fresh facts with those
 * taken earlier, as a pid alone may have passed to another process.
 */
#include "support/processes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace quorlen::testing {

namespace {

// /proc/<pid>/stat read apart: pid (comm) state ppid ... starttime (field
// 22); comm may hold blanks and parentheses, so the rest is read after the
// last ')'.
struct Stat {
  std::string name;
  std::string state;
  pid_t parent = 0;
  unsigned long long start_ticks = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
  // One line; read through the stream, which turns a read that fails as the
  // process goes into an empty line rather than an exception.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // First "(" and last ")": "42 (a) b) S 1" gives the name "a) b" and leaves "S 1" to be split.
  const std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string f; rest >> f;) fields.push_back(f);
  // The fields start at number 3, so the start time, field 22, has index 19 and at least 20 must
  // be there.
  if (fields.size() < 20) return std::nullopt;
  Stat s;
  s.name = stat.substr(open + 1, close - open - 1);
  s.state = fields[0];
  try {
    s.parent = static_cast<pid_t>(std::stol(fields[1]));
    s.start_ticks = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;  // read while the process went
  }
  return s;
}

// Every process on the system with its stat, as far as it can be read.
template <typename Visit>
void for_each_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Passes over entries such as "self" and "meminfo", and so keeps stol from throwing on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (const auto stat = read_stat(pid)) visit(pid, *stat);
  }
}

// A zombie has ended and only waits for its parent to reap it, so it counts as gone here.
bool gone(const Stat& s) { return s.state == "Z" || s.state == "X"; }

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid, pid_t* parent) {
  const auto stat = read_stat(pid);
  if (!stat || gone(*stat)) return std::nullopt;
  if (parent) *parent = stat->parent;
  return ProcessInfo{pid, stat->name, stat->start_ticks};
}

std::vector<ProcessInfo> child_processes(pid_t pid) {
  std::vector<ProcessInfo> out;
  for_each_process([&](pid_t child, const Stat& s) {
    if (s.parent == pid && !gone(s)) out.push_back({child, s.name, s.start_ticks});
  });
  return out;
}

// Unlike child_processes, this keeps zombies, so a child that ended without being reaped still
// shows up.
std::vector<int> child_pids() {
  std::vector<int> out;
  const pid_t self = ::getpid();
  for_each_process([&](pid_t child, const Stat& s) {
    if (s.parent == self) out.push_back(child);
  });
  return out;
}

// Answers all the children found in the look that saw `name`, not just the one so named; an empty
// list means the time ran out.
std::vector<ProcessInfo> wait_for_child(pid_t pid, const std::string& name, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::vector<ProcessInfo> children = child_processes(pid);
    for (const auto& p : children)
      if (p.name == name) return children;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

bool all_gone(const std::vector<ProcessInfo>& processes, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The look comes before the clock is checked, so even a wait of 0 seconds examines every process
  // once.
  for (;;) {
    bool any = false;
    for (const auto& p : processes) {
      const auto now = process_info(p.pid);
      any = any || (now && *now == p);
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The function refers to `bytes` without copying, so the string must outlive it. The position is
// on the heap and shared by copies of the function, which therefore carry on where another
// stopped. Ten bytes read with a capacity of 4 come as 4, 4 and 2, then 0 for the end.
std::function<std::size_t(char*, std::size_t)> input_from(const std::string& bytes) {
  auto sent = std::make_shared<std::size_t>(0);
  return [&bytes, sent](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, bytes.size() - *sent);
    bytes.copy(buffer, n, *sent);
    *sent += n;
    return n;
  };
}

}  // namespace quorlen::testing
