// Helpers shared by the audio-core tests: synthetic signals, and the engine
// built once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/sample_buffer.h"
#include "engine/quorlen.h"
#include "support/resources.h"
#include "support/scratch_dir.h"

namespace quorlen::testing {

// The engine with the model of the source tree; loaded once per binary.
inline const Quorlen& engine() { return source_tree_engine(); }

// Interleaved sine of `channels` equal channels at `amplitude` (full scale 1).
inline std::vector<float> sine(double freq, double amplitude, int rate, std::size_t frames, int channels = 1) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
    for (int k = 0; k < channels; ++k) out[i * channels + k] = v;
  }
  return out;
}

// A one-dimensional buffer (one channel, or frames read as such) of `v`.
inline SampleBuffer one_dim(std::vector<float> v) {
  SampleBuffer b;
  b.shape = {v.size()};
  b.data = std::move(v);
  return b;
}

// DecodedAudio of integer samples at width 2 from full-scale floats.
inline DecodedAudio pcm16(const std::vector<float>& interleaved, int rate, int channels) {
  DecodedAudio a;
  a.frame_rate = rate;
  a.sample_width = 2;
  a.channels = channels;
  a.samples.reserve(interleaved.size());
  for (float v : interleaved)
    a.samples.push_back(static_cast<int32_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))));
  return a;
}

}  // namespace quorlen::testing
