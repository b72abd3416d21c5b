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

#include <vector>

#include "engine/loudness/true_peak.h"

namespace quorlen {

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

}  // namespace quorlen
