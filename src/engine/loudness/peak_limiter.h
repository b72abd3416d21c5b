// Look-ahead limiter gain: a smooth gain curve, one value per frame, that
// keeps a true-peak envelope (true_peak.h) under a ceiling without clipping
// the waveform.
//
// The curve never exceeds what any frame within the look-ahead needs: it is
// the minimum of the needed gains over a window reaching the attack time
// ahead (and a few frames either side, the reach of the interpolation
// filter), smoothed by two moving averages over half the attack time each,
// so it bends into a reduction ahead of a peak and holds it flat across the
// peak, then recovers exponentially with the release time. The signal is
// not delayed: the look-ahead reads ahead in the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/loudness/true_peak.h"

namespace quorlen {

// A limiter gain curve held by blocks of frames: a block holds its values
// only where some frame's gain (as a float) lies under 1, every other frame
// reads 1. A limiter acting on a few stretches of a long file then takes
// memory for those stretches alone.
//
// A held block keeps its values exactly, as the steps between the bit
// patterns of neighbouring values: a smooth curve's steps mostly fit in 16
// bits (a value whose step does not takes three), so a block holds about
// half the bytes of its floats. Each stretch of STRETCH frames is read
// from its own start.
class GainCurve {
 public:
  static constexpr std::size_t BLOCK = 4096;
  static constexpr std::size_t STRETCH = 256;

  // No reduction anywhere (every frame reads 1): a delivery needs no curve.
  bool empty() const { return !reduced_; }
  std::size_t frames() const { return frames_; }
  // Blocks holding their values, and whether block `block` does (where it
  // does not, all its frames read 1).
  std::size_t held_blocks() const { return held_; }
  bool holds(std::size_t block) const { return !blocks_[block].empty(); }
  // Bytes the held blocks take.
  std::size_t held_bytes() const;
  float at(std::size_t frame) const {
    float v;
    values(frame, 1, &v);
    return v;
  }
  // The gains of frames [first, first + count) into `out`. Any thread.
  void values(std::size_t first, std::size_t count, float* out) const;

  void clear();
  // Starts a curve of `frames` frames, every one reading 1.
  void reset(std::size_t frames);
  // Sets the values of block `block` (BLOCK of them, fewer for the last
  // block); a block whose values all read 1 is not held.
  void set_block(std::size_t block, const float* values);
  // Marks the curve as reducing somewhere (or not).
  void set_reduced(bool reduced) { reduced_ = reduced; }

 private:
  // A held block: where each stretch starts in `codes`, then the codes.
  using Codes = std::vector<uint16_t>;
  std::size_t frames_ = 0, held_ = 0;
  bool reduced_ = false;
  std::vector<Codes> blocks_;
};

struct LimiterTiming {
  double attack_ms = 3.0;    // look-ahead, the time the gain takes to bend into a reduction
  double release_ms = 60.0;  // time constant of the recovery (to 1 - 1/e of the way)
};

// Gain per frame, in (0, 1], for `envelope` (linear, per frame) multiplied
// by `gain` (linear) to stay at or under `ceiling` (linear) at every frame;
// written into `curve` (resized to the envelope's length). Returns false,
// leaving `curve` empty, when no frame needs a reduction. Reentrant.
bool limiter_gain_curve(const std::vector<float>& envelope, double gain, double ceiling, int frame_rate,
                        std::vector<float>& curve, const LimiterTiming& timing = {});

// The same curve for an envelope held by blocks: only the blocks whose
// largest value needs a reduction are made again.
bool limiter_gain_curve(const BlockEnvelope& envelope, double gain, double ceiling, int frame_rate,
                        std::vector<float>& curve, const LimiterTiming& timing = {});

// The same curve held by blocks (GainCurve): the same value at every frame,
// and empty exactly where the vector would be.
bool limiter_gain_curve(const BlockEnvelope& envelope, double gain, double ceiling, int frame_rate, GainCurve& curve,
                        const LimiterTiming& timing = {});

}  // namespace quorlen
