// Writing float audio as 24-bit integer PCM WAV.
//
// Thread safety: reentrant. Errors: throws std::runtime_error naming the path
// when the file cannot be written (a partly written file is removed).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorlen::separation {

// `interleaved` holds frames * channels samples, full scale = magnitude 1.0.
// Each sample is rounded to the nearest of 2^23 steps per unit and limited to
// [-8388608, 8388607]; callers that must not clip scale beforehand (see
// fit_to_full_scale).
void write_wav24(const std::string& path, std::span<const float> interleaved, int channels, int frame_rate);

// Scales `samples` down, if needed, so that its largest magnitude fits the
// 24-bit range without clipping. Returns the factor applied (1 when none was).
double fit_to_full_scale(std::span<float> samples);

}  // namespace quorlen::separation
