// True-peak envelope of float audio: the signal oversampled four times as
// ITU-R BS.1770 (Annex 2) describes, with the interpolation filter of the
// libebur128 meter (a 49-tap Hann-windowed sinc), so that what this envelope
// finds is what a QC meter reads on the same samples.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// Oversampling factor of the envelope.
inline constexpr int TRUE_PEAK_OVERSAMPLING = 4;
// Frames on each side of a frame that its interpolated points depend on.
inline constexpr int TRUE_PEAK_REACH = 6;

// For each frame n of `audio`: the largest magnitude, over every channel, of
// the sample itself and of the three interpolated points between it and
// frame n + 1 (audio outside the file taken as silence; frame 0 also takes
// the points between the silence before the file and itself). Linear, full scale
// 1.0. Computed in pieces on helper threads; the result does not depend on
// how it is split. Reentrant.
std::vector<float> true_peak_envelope(const FloatAudio& audio);

// The largest value of an envelope; 0 for an empty one.
float envelope_max(const std::vector<float>& envelope);

}  // namespace quorlen
