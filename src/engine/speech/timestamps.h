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
std::vector<SampleSpan> timestamps_from_probabilities(const std::vector<float>& probs, std::size_t n, double threshold,
                                                      int sampling_rate);
// The same on the first `count` probabilities at `probs`.
std::vector<SampleSpan> timestamps_from_probabilities(const float* probs, std::size_t count, std::size_t n,
                                                      double threshold, int sampling_rate);

// Settled spans: those that further windows after `count` windows cannot
// change. The routine on a prefix of the windows gives the closed spans of
// the whole exactly (a span is closed by 100 ms below the lower threshold,
// and nothing later reopens it); a span's padding depends on its neighbours,
// so the last closed one and an open one are not settled. `frontier`: no
// span of the whole, settled or not, reaches below it other than the
// settled ones (in samples).
struct SettledSpans {
  std::vector<SampleSpan> spans;
  int64_t frontier = 0;
};
SettledSpans settled_spans(const float* probs, std::size_t count, double threshold, int sampling_rate);

}  // namespace quorlen
