// The speech-timestamp routine of the Silero VAD distribution: from the
// speech probability of each 512-sample window to spans of speech, with the
// distribution's defaults (minimum speech 250 ms, minimum silence 100 ms,
// padding 30 ms, no maximum length).
//
// Pure; callable from any thread. Needs no model: tests feed it
// probabilities of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlen {

// Samples per window of the detector's network, and the one rate its
// weights serve (Hz).
inline constexpr int VAD_WINDOW_SAMPLES = 512;
inline constexpr int VAD_SAMPLE_RATE = 16000;

// One span of speech in samples, half-open [start, end).
struct SampleSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const SampleSpan&) const = default;
};

// The routine's decision walk and padding on `probs` (one probability per
// window of `n` samples, windows starting at 0, 512, ...) with `threshold`;
// `sampling_rate` gives the durations in samples. Spans in time order.
std::vector<SampleSpan> timestamps_from_probabilities(const std::vector<float>& probs, std::size_t n,
                                                      double threshold, int sampling_rate);

}  // namespace quorlen
