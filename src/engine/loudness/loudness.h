// Integrated loudness (ITU-R BS.1770, libebur128's exact integrated mode)
// of float frames in frame-major order, whole or fed block by block, of
// sample buffers and of decoded pieces; the true peak of a long sequence.
//
// Loudness in LUFS; -inf is "no measurement". Thread safety: reentrant,
// each call makes its own meters.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/sample_buffer.h"

namespace quorlen {

// Gated integrated loudness (LUFS) of `frames` frames of `channels`
// interleaved floats at `frame_rate`: -inf for less than one 400 ms block,
// for samples that are not finite, and when no block passes the gates.
// Throws std::runtime_error when the meter cannot be made or fails.
double frame_major_loudness(const float* data, std::size_t frames, int channels, int frame_rate);

// The same of a sample buffer of `channels` channels at `frame_rate`: a
// {channels, frames} (channels-first) buffer when channels > 1 and the
// buffer has two dimensions, otherwise all its values as one channel.
double buffer_loudness(const SampleBuffer& samples, int frame_rate, int channels);

// The gated integrated loudness (LUFS) of `pieces` (one format) joined end
// to end, in their float form: -inf for no pieces, less than 400 ms in all,
// or no block passing the gates. Throws AudioFileError when the formats
// differ, std::runtime_error when the meter fails.
double integrated_loudness(const std::vector<DecodedAudio>& pieces);

// An integrated-loudness meter (libebur128, exact integrated mode) fed
// frame-major float frames in blocks of any size: the result does not depend
// on how the frames are split. Finite samples are the caller's to ensure.
// Throws std::runtime_error when the meter cannot be made or fails.
class LoudnessMeter {
 public:
  LoudnessMeter(int channels, int frame_rate);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  void add(const float* frames, std::size_t count);
  // Gated loudness (LUFS) of everything added; -inf for less than one
  // 400 ms block or when no block passes the gates.
  double integrated() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Supplies `count` frame-major frames, starting at frame `first`, into `out`
// (room for count * channels floats). Called from several threads at once
// by max_true_peak: it must only read shared state.
using FrameSource = std::function<void(std::size_t first, std::size_t count, float* out)>;

// The true peak (linear) of `frames` frames from `source`, the largest over
// every channel, as libebur128's true-peak mode measures it on the whole
// sequence (4x oversampling below 96 kHz). Measured in pieces on helper
// threads, each meter first fed the frames just before its piece, so that
// the result equals one meter's over the whole. 0 for no frames. Throws
// std::runtime_error when a meter cannot be made or fails.
double max_true_peak(const FrameSource& source, std::size_t frames, int channels, int frame_rate);

// Tells whether frames [first, first + count) may hold the largest true
// peak of a sequence.
using TruePeakTest = std::function<bool(std::size_t first, std::size_t count)>;

// The same reading measured only on the stretches of TRUE_PEAK_STRETCH
// frames (fewer for the last) that `wanted` lets through, each run of them
// by a meter first fed the frames just before it: the whole sequence's
// reading where the stretches left out cannot hold the largest peak, 0
// where none is let through. Shared among helper threads as max_true_peak
// shares the whole where much is let through.
inline constexpr std::size_t TRUE_PEAK_STRETCH = 1 << 14;
double max_true_peak(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                     const TruePeakTest& wanted);

}  // namespace quorlen
