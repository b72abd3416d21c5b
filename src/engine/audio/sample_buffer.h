// SampleBuffer: a shape plus contiguous 32-bit floats, the engine's numeric
// array type for whole-buffer arithmetic; its conversions from and to
// decoded audio, speech masks over its frames, and its RMS level.
//
// Scale: an integer sample of w bytes is v / 2^(8w - 1) as a float, so full
// scale is magnitude 1.0 (exact: the divisor is a power of two).
// Pure functions; callable from any thread. Errors: std::invalid_argument
// for an unsupported width or a buffer or mask that does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/audio/decoded_audio.h"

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

// One entry per frame, true inside detected speech (speech/regions.h makes
// one from regions).
using SpeechMask = std::vector<bool>;

// Half-open [first, second) frame ranges, in order.
using FrameRuns = std::vector<std::pair<std::size_t, std::size_t>>;

// The runs of true entries of `mask`.
FrameRuns mask_runs(const SpeechMask& mask);

// The runs of [0, n) outside `runs` (in order, within [0, n)): the runs of
// the flipped mask.
FrameRuns complement_runs(const FrameRuns& runs, std::size_t n);

// The float form of `segment`: one channel gives {frames}; several give
// {frames, channels} (frame-major), or {channels, frames} with
// `channels_first`. Throws for a width other than 1, 2 or 4 bytes.
SampleBuffer to_float_buffer(const DecodedAudio& segment, bool channels_first = false);

// Integer audio at the rate, width and channels of `reference` from floats:
// one channel from any buffer (all its values in order), several from a
// channels-first {channels, frames} buffer. Each value is clipped to [-1, 1],
// scaled by 2^(8w - 1), clipped to [-2^(8w - 1), 2^(8w - 1) - 1] and
// truncated toward zero; NaN gives 0. Throws when a multichannel buffer has
// another shape, or for an unsupported width.
DecodedAudio from_float_buffer(const SampleBuffer& buffer, const DecodedAudio& reference);

// The frames of `data` where `mask` is true, in order: a {n} buffer gives
// {kept}; a {rows, n} buffer (channels-first) gives {rows, kept}. Throws when
// the mask's length is not n or the buffer has another rank.
SampleBuffer masked_frames(const SampleBuffer& data, const SpeechMask& mask);

// RMS level of every value of `samples` in dBFS, in float arithmetic:
// 20 log10(sqrt(mean square + 1e-12) + 1e-12); `floor_db` for an empty
// buffer.
double rms_level_db(const SampleBuffer& samples, double floor_db = -60.0);

// rms_level_db of masked_segment_floats(segment, mask, channels_first), the
// same value to the bit, without the copy: the frames are read in that
// order, a few at a time. Throws as masked_segment_floats does.
double masked_rms_level_db(const DecodedAudio& segment, const SpeechMask& mask, bool channels_first,
                           double floor_db = -60.0);

// The same for the frames of `segment` in `runs` (in order, within its
// frames; the runs of a mask), the same value to the bit. Throws
// std::invalid_argument for runs beyond the frames or an unsupported width.
double masked_rms_level_db(const PcmView& segment, const FrameRuns& runs, bool channels_first, double floor_db = -60.0);

// Each sample of `segment` replaced, in place, by what from_float_buffer
// gives at `width` for its float form times
// `factor` (float arithmetic, in that order); the segment then has that
// width. Spares the whole-file float copy when a gain is all that happens.
// Throws std::invalid_argument for a width other than 1, 2 or 4 bytes.
void rescale_samples(DecodedAudio& segment, float factor, int width);

// The float form of the frames of `segment` where `mask` is true, in their
// order: channels_first gives what masked_frames gives for the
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
// The same for the frames of `segment` in `runs` (as masked_rms_level_db
// takes them): the same blocks as for the mask whose runs they are.
std::size_t for_each_masked_block(const PcmView& segment, const FrameRuns& runs,
                                  const std::function<void(const float*, std::size_t)>& take);

}  // namespace quorlen
