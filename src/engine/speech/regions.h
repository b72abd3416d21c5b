// Detected speech in time: regions in milliseconds, and the per-frame speech
// mask they give at a frame rate.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/sample_buffer.h"

namespace quorlen {

// One detected span of speech, in whole milliseconds, half-open
// [start_ms, end_ms).
struct SpeechRegion {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const SpeechRegion&) const = default;
};

// A mask of `n_frames` entries at `frame_rate` Hz, true inside the regions:
// a region covers frames [trunc(start_ms / 1000 * rate), trunc(end_ms /
// 1000 * rate)), in double precision, each bound clamped to [0, n_frames].
// Regions need not be sorted and may overlap.
SpeechMask regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_frames, int frame_rate);

// The runs of regions_to_mask(regions, n_frames, frame_rate) (mask_runs),
// without the mask: the regions' frame ranges, sorted, with overlapping and
// touching ones joined.
FrameRuns regions_to_runs(const std::vector<SpeechRegion>& regions, std::size_t n_frames, int frame_rate);

// A sample position at `rate` Hz in whole milliseconds: position / rate,
// times 1000, in double precision, truncated toward zero (16016 at 16 kHz
// gives 1000).
inline int64_t position_to_ms(int64_t position, int rate) {
  return static_cast<int64_t>(static_cast<double>(position) / static_cast<double>(rate) * 1000.0);
}

}  // namespace quorlen
