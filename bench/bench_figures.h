// Figures every benchmark prints: the median of paired runs and the load
// the machine was under.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace quorlen::bench {

// The median of `v` (the mean of the middle two for an even count); `v`
// must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The one-minute load average as /proc/loadavg gives it ("23.41").
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

}  // namespace quorlen::bench
