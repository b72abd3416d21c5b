// Integrated loudness of float frames already in frame-major order.
#pragma once

#include <cstddef>

namespace quorlen {

// Gated integrated loudness (LUFS) of `frames` frames of `channels`
// interleaved floats at `frame_rate`, with the rules of
// Quorlen::_measure_array_loudness: -inf for less than one 400 ms block,
// for samples that are not finite, and when no block passes the gates.
// Throws std::runtime_error when the meter cannot be made or fails.
double frame_major_loudness(const float* data, std::size_t frames, int channels, int frame_rate);

}  // namespace quorlen
