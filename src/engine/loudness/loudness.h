// Integrated loudness of float frames in frame-major order, whole or fed
// block by block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quorlen {

// Gated integrated loudness (LUFS) of `frames` frames of `channels`
// interleaved floats at `frame_rate`, with the rules of
// Quorlen::_measure_array_loudness: -inf for less than one 400 ms block,
// for samples that are not finite, and when no block passes the gates.
// Throws std::runtime_error when the meter cannot be made or fails.
double frame_major_loudness(const float* data, std::size_t frames, int channels, int frame_rate);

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

}  // namespace quorlen
