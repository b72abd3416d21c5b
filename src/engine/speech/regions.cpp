#include "engine/speech/regions.h"

#include <algorithm>
#include <cmath>

namespace quorlen {

SpeechMask regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_frames, int frame_rate) {
  SpeechMask mask(n_frames, false);
  const double n = static_cast<double>(n_frames);
  auto index = [&](int64_t ms) -> std::size_t {
    double f = std::trunc(static_cast<double>(ms) / 1000.0 * frame_rate);
    f = std::max(0.0, std::min(n, f));
    return static_cast<std::size_t>(f);
  };
  for (const SpeechRegion& r : regions) {
    const std::size_t a = index(r.start_ms);
    const std::size_t b = index(r.end_ms);
    if (b > a)
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(a), mask.begin() + static_cast<std::ptrdiff_t>(b), true);
  }
  return mask;
}

}  // namespace quorlen
