/*
 * Turns millisecond regions into frame ranges, either painted into a mask or sorted and merged
 * into runs; both take their bounds from one helper and skip empty ranges, so they mark the same
 * frames.
 */
#include "engine/speech/regions.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorlen {

namespace {

// The frames [a, b) a region covers, each bound clamped to [0, n_frames].
std::pair<std::size_t, std::size_t> region_frames(const SpeechRegion& r, std::size_t n_frames, int frame_rate) {
  const double n = static_cast<double>(n_frames);
  auto index = [&](int64_t ms) -> std::size_t {
    // Both bounds round down, so a short region can vanish: 1001 to 1019 ms at 50 Hz gives 50.05
    // and 50.95, the empty range [50, 50).
    double f = std::trunc(static_cast<double>(ms) / 1000.0 * frame_rate);
    // Clamped while still a double, since converting a negative or oversized value to size_t is
    // undefined.
    f = std::max(0.0, std::min(n, f));
    return static_cast<std::size_t>(f);
  };
  return {index(r.start_ms), index(r.end_ms)};
}

}  // namespace

SpeechMask regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_frames, int frame_rate) {
  SpeechMask mask(n_frames, false);
  for (const SpeechRegion& r : regions) {
    const auto [a, b] = region_frames(r, n_frames, frame_rate);
    // Also skips reversed regions, whose iterators std::fill could not walk.
    if (b > a)
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(a), mask.begin() + static_cast<std::ptrdiff_t>(b), true);
  }
  return mask;
}

FrameRuns regions_to_runs(const std::vector<SpeechRegion>& regions, std::size_t n_frames, int frame_rate) {
  FrameRuns ranges;
  ranges.reserve(regions.size());
  for (const SpeechRegion& r : regions) {
    const auto [a, b] = region_frames(r, n_frames, frame_rate);
    if (b > a) ranges.emplace_back(a, b);
  }
  // With starts ascending, a range can only meet the last run.
  std::sort(ranges.begin(), ranges.end());
  FrameRuns runs;
  for (const auto& range : ranges) {
    // [0, 5) and [5, 8) join into [0, 8); the max keeps [0, 10) whole when [2, 4) follows.
    if (!runs.empty() && range.first <= runs.back().second)
      runs.back().second = std::max(runs.back().second, range.second);
    else
      runs.push_back(range);
  }
  return runs;
}

}  // namespace quorlen
