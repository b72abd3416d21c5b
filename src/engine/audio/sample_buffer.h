// SampleBuffer: a shape plus contiguous 32-bit floats, the engine's numeric
// array type for whole-buffer arithmetic; SpeechRegion and speech masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/audio/audio_file.h"

namespace quorlen {

// Row-major float buffer of rank 1 ({n}) or rank 2 ({rows, cols}).
// Multichannel audio is either frame-major ({frames, channels}) or
// channels-first ({channels, frames}); the layout is the caller's knowledge.
struct SampleBuffer {
  std::vector<std::size_t> shape;
  std::vector<float> data;

  std::size_t rank() const { return shape.size(); }
  std::size_t size() const { return data.size(); }
};

// One detected span of speech, in whole milliseconds, half-open
// [start_ms, end_ms).
struct SpeechRegion {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const SpeechRegion&) const = default;
};

// One entry per frame, true inside detected speech.
using SpeechMask = std::vector<bool>;

// Half-open [first, second) frame ranges, in order.
using FrameRuns = std::vector<std::pair<std::size_t, std::size_t>>;

// The runs of true entries of `mask`.
FrameRuns mask_runs(const SpeechMask& mask);

// Each sample of `segment` replaced, in place, by what
// Quorlen::_float_array_to_segment gives at `width` for its float form times
// `factor` (float arithmetic, in that order); the segment then has that
// width. Spares the whole-file float copy when a gain is all that happens.
// Throws std::invalid_argument for a width other than 1, 2 or 4 bytes.
void rescale_samples(DecodedAudio& segment, float factor, int width);

// The float form of the frames of `segment` where `mask` is true, in their
// order: channels_first gives what Quorlen::_masked gives for the
// channels-first float form ({c, kept}, or {kept} for one channel), else the
// frame-major form ({kept, c}). Throws std::invalid_argument when the mask's
// length is not the frame count, or for an unsupported width.
SampleBuffer masked_segment_floats(const DecodedAudio& segment, const SpeechMask& mask, bool channels_first);

// Hands the float form of the frames of `segment` where `mask` is true to
// `take`, frame-major, in order, in blocks of a few thousand frames (a
// pointer valid during the call and a frame count); returns the number of
// frames handed over. Throws as masked_segment_floats does.
std::size_t for_each_masked_block(const DecodedAudio& segment, const SpeechMask& mask,
                                  const std::function<void(const float*, std::size_t)>& take);

}  // namespace quorlen
