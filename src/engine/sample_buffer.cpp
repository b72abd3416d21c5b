// Conversions between DecodedAudio and SampleBuffer, speech masks, RMS level.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quorlen.h"

namespace quorlen {

namespace {

// 2^(8*w - 1) for a supported sample width.
int64_t width_max(int width) {
  if (width != 1 && width != 2 && width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(width) +
                                " (expected 1, 2 or 4 bytes)");
  // Shifted in 64 bits because width 4 gives 2147483648, one more than int32_t holds; widths 1 and
  // 2 give 128 and 32768.
  return int64_t(1) << (8 * width - 1);
}

// Pairwise sum of squares in float: the precision of the samples, with an
// error that grows with log(n) rather than n.
float sum_squares(const float* x, std::size_t n) {
  if (n <= 128) {
    // Eight separate sums of at most 16 terms each, which a compiler can vectorise without
    // reordering float additions.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (int k = 0; k < 8; ++k) acc[k] += x[i + k] * x[i + k];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) s += x[i] * x[i];
    return s;
  }
  std::size_t half = n / 2;
  // Rounding down to a multiple of 8 leaves the left part without a scalar tail: n = 1000 splits
  // into 496 and 504. Above 128 the half is at least 64, so both parts shrink and the recursion
  // ends.
  half -= half % 8;
  return sum_squares(x, half) + sum_squares(x + half, n - half);
}

}  // namespace

// At 16 bits -32768 becomes -1.0 and 32767 about 0.99997. At width 4 a float cannot hold every
// bit, so 2147483647 rounds up to exactly 1.0. One channel gives a one-dimensional shape whatever
// channels_first says.
SampleBuffer Quorlen::_segment_to_float_array(const DecodedAudio& segment, bool channels_first) const {
  const float inv = 1.0f / static_cast<float>(width_max(segment.sample_width));  // a power of two: exact
  const std::size_t c = static_cast<std::size_t>(std::max(segment.channels, 1));
  const std::size_t n = segment.frame_count();
  SampleBuffer out;
  out.data.resize(n * c);
  const int32_t* s = segment.samples.data();
  float* d = out.data.data();
  if (c == 1) {
    out.shape = {n};
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<float>(s[i]) * inv;
  } else if (!channels_first) {
    out.shape = {n, c};
    for (std::size_t i = 0; i < n * c; ++i) d[i] = static_cast<float>(s[i]) * inv;
  } else {
    out.shape = {c, n};
    for (std::size_t k = 0; k < c; ++k) {
      float* row = d + k * n;
      // Picks channel k out of the interleaved frames: L0 R0 L1 R1 becomes L0 L1 R0 R1.
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<float>(s[i * c + k]) * inv;
    }
  }
  return out;
}

DecodedAudio Quorlen::_float_array_to_segment(const SampleBuffer& array, const DecodedAudio& reference) const {
  const int64_t max = width_max(reference.sample_width);
  const double maxd = static_cast<double>(max);
  const std::size_t c = static_cast<std::size_t>(std::max(reference.channels, 1));

  auto to_int = [&](float v) -> int32_t {
    const float clipped = std::max(-1.0f, std::min(1.0f, v));
    // std::min(1.0f, NaN) yields 1.0 because the comparison is false, so the clip alone would turn
    // a NaN into full scale; it becomes silence instead.
    if (std::isnan(v)) return 0;
    // The scale is a power of two, so the product is exact in double.
    const double p = static_cast<double>(clipped) * maxd;
    // The integer range is lopsided: at 16 bits 1.0 scales to 32768, which does not fit and
    // becomes 32767, while -1.0 gives -32768 exactly.
    if (p >= maxd - 1.0) return static_cast<int32_t>(max - 1);
    if (p <= -maxd) return static_cast<int32_t>(-max);
    return static_cast<int32_t>(std::trunc(p));
  };

  DecodedAudio out;
  out.frame_rate = reference.frame_rate;
  out.sample_width = reference.sample_width;
  out.channels = reference.channels;
  if (c == 1) {
    out.samples.resize(array.data.size());
    for (std::size_t i = 0; i < array.data.size(); ++i) out.samples[i] = to_int(array.data[i]);
    return out;
  }
  // Rank is tested first so that shape[0] and, below, shape[1] exist. A frames-first 48000x2
  // buffer for stereo is refused here rather than scrambled.
  if (array.rank() != 2 || array.shape[0] != c)
    throw std::invalid_argument("buffer of shape " +
                                (array.rank() == 2 ? std::to_string(array.shape[0]) + "x" +
                                                         std::to_string(array.shape[1])
                                                   : std::to_string(array.size())) +
                                " does not fit " + std::to_string(c) + " channels (channels-first expected)");
  const std::size_t n = array.shape[1];
  out.samples.resize(n * c);
  for (std::size_t k = 0; k < c; ++k) {
    const float* row = array.data.data() + k * n;
    for (std::size_t i = 0; i < n; ++i) out.samples[i * c + k] = to_int(row[i]);
  }
  return out;
}

SpeechMask Quorlen::_regions_to_mask(const std::vector<SpeechRegion>& regions, std::size_t n_samples,
                                     int frame_rate) {
  SpeechMask mask(n_samples, false);
  const double n = static_cast<double>(n_samples);
  auto index = [&](int64_t ms) -> std::size_t {
    double f = std::trunc(static_cast<double>(ms) / 1000.0 * frame_rate);
    // Clamped while still a double, since casting a negative or oversized value to size_t is
    // undefined.
    f = std::max(0.0, std::min(n, f));
    return static_cast<std::size_t>(f);
  };
  for (const SpeechRegion& r : regions) {
    const std::size_t a = index(r.start_ms);
    const std::size_t b = index(r.end_ms);
    // Half-open [a, b), so adjoining regions leave no gap. With 16000 frames at 16000 Hz, 900 to
    // 1200 ms marks frames 14400 to 15999. A region that is reversed, past the end or within a
    // single frame marks nothing.
    if (b > a) std::fill(mask.begin() + static_cast<std::ptrdiff_t>(a), mask.begin() + static_cast<std::ptrdiff_t>(b), true);
  }
  return mask;
}

SampleBuffer Quorlen::_masked(const SampleBuffer& data, const SpeechMask& mask) {
  SampleBuffer out;
  if (data.rank() == 1) {
    if (mask.size() != data.shape[0])
      throw std::invalid_argument("mask of " + std::to_string(mask.size()) + " entries for a buffer of " +
                                  std::to_string(data.shape[0]) + " frames");
    out.data.reserve(data.size());
    for (std::size_t i = 0; i < mask.size(); ++i)
      if (mask[i]) out.data.push_back(data.data[i]);
    out.shape = {out.data.size()};
    return out;
  }
  if (data.rank() != 2) throw std::invalid_argument("masking takes a one- or two-dimensional buffer");
  const std::size_t rows = data.shape[0], cols = data.shape[1];
  if (mask.size() != cols)
    throw std::invalid_argument("mask of " + std::to_string(mask.size()) + " entries for a buffer of " +
                                std::to_string(cols) + " frames");
  // The count comes first because row r of the output starts at r * kept. A 2x4 buffer with mask 1
  // 0 0 1 becomes 2x2; the same frames leave every row, so the channels stay aligned.
  std::size_t kept = 0;
  for (bool m : mask) kept += m ? 1 : 0;
  out.shape = {rows, kept};
  out.data.resize(rows * kept);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = data.data.data() + r * cols;
    float* dst = out.data.data() + r * kept;
    std::size_t j = 0;
    for (std::size_t i = 0; i < cols; ++i)
      if (mask[i]) dst[j++] = src[i];
  }
  return out;
}

double Quorlen::_measure_rms_db(const SampleBuffer& samples, double floor_db) {
  // Avoids 0/0. floor_db is not a lower limit for other input: a silent buffer gives about -120
  // dBFS, from the 1e-12 that keeps the logarithm finite.
  if (samples.data.empty()) return floor_db;
  // The mean pools all channels: one at RMS 0.5 (-6 dBFS) beside a silent one gives about -9 dBFS.
  const float m = sum_squares(samples.data.data(), samples.data.size()) / static_cast<float>(samples.data.size());
  const float rms = std::sqrt(m + 1e-12f);
  return static_cast<double>(20.0f * std::log10(rms + 1e-12f));
}

}  // namespace quorlen
