#include "engine/audio/sample_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorlen {

namespace {

// 2^(8*w - 1) for a supported sample width.
int64_t width_max(int width) {
  if (width != 1 && width != 2 && width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(width) + " (expected 1, 2 or 4 bytes)");
  return int64_t(1) << (8 * width - 1);
}

// Float samples to integers of one width: clip to [-1, 1], scale by max,
// clip to [-max, max - 1], truncate toward zero; NaN gives 0. max is a power
// of two, so the product is exact in float, and after the first clip only
// +1.0 (product max) lies above max - 1: float arithmetic gives the same
// integers as double.
class FloatToInteger {
 public:
  explicit FloatToInteger(int width)
      : scale_(static_cast<float>(width_max(width))), top_(static_cast<int32_t>(width_max(width) - 1)) {}

  int32_t one(float v) const {
    if (std::isnan(v)) return 0;
    v = std::min(1.0f, std::max(-1.0f, v));
    const float p = v * scale_;
    return p >= scale_ ? top_ : static_cast<int32_t>(p);
  }

  // n values of src into dst[0], dst[step], ...
  void operator()(const float* src, std::size_t n, std::size_t step, int32_t* dst) const {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four at a time; every select is a bit operation, so the loop stays in
    // vector registers.
    const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), sc = _mm_set1_ps(scale_);
    const __m128i top = _mm_set1_epi32(top_);
    for (; i + 4 <= n; i += 4) {
      __m128 v = _mm_loadu_ps(src + i);
      v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN becomes 0
      v = _mm_min_ps(_mm_max_ps(v, lo), hi);
      __m128 p = _mm_mul_ps(v, sc);
      const __m128 full = _mm_cmpge_ps(p, sc);  // all ones where the product is max
      p = _mm_andnot_ps(full, p);               // keeps the conversion in range
      const __m128i f = _mm_castps_si128(full);
      const __m128i r = _mm_or_si128(_mm_andnot_si128(f, _mm_cvttps_epi32(p)), _mm_and_si128(f, top));
      if (step == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), r);
      } else {
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), r);
        for (int k = 0; k < 4; ++k) dst[(i + k) * step] = lanes[k];
      }
    }
#endif
    for (; i < n; ++i) dst[i * step] = one(src[i]);
  }

 private:
  float scale_;
  int32_t top_;
};

// Pairwise sum of squares in float: the precision of the samples, with an
// error that grows with log(n) rather than n. The split depends on n alone
// and the leaves (at most LEAF values each) are summed left to right, so
// the same sum can be taken from values read in order (masked_squares).
constexpr std::size_t LEAF = 128;

std::size_t pairwise_half(std::size_t n) {
  std::size_t half = n / 2;
  half -= half % 8;
  return half;
}

float sum_squares(const float* x, std::size_t n) {
  if (n <= LEAF) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (int k = 0; k < 8; ++k) acc[k] += x[i + k] * x[i + k];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) s += x[i] * x[i];
    return s;
  }
  const std::size_t half = pairwise_half(n);
  return sum_squares(x, half) + sum_squares(x + half, n - half);
}

}  // namespace

SampleBuffer to_float_buffer(const DecodedAudio& segment, bool channels_first) {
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
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<float>(s[i * c + k]) * inv;
    }
  }
  return out;
}

void rescale_samples(DecodedAudio& segment, float factor, int width) {
  const float inv = 1.0f / static_cast<float>(width_max(segment.sample_width));  // a power of two: exact
  const FloatToInteger convert(width);
  constexpr std::size_t BLOCK = 1024;
  float block[BLOCK];
  int32_t* s = segment.samples.data();
  const std::size_t n = segment.samples.size();
  for (std::size_t i0 = 0; i0 < n; i0 += BLOCK) {
    const std::size_t len = std::min(BLOCK, n - i0);
    for (std::size_t i = 0; i < len; ++i) block[i] = (static_cast<float>(s[i0 + i]) * inv) * factor;
    convert(block, len, 1, s + i0);
  }
  segment.sample_width = width;
}

DecodedAudio from_float_buffer(const SampleBuffer& array, const DecodedAudio& reference) {
  const std::size_t c = static_cast<std::size_t>(std::max(reference.channels, 1));
  const FloatToInteger convert(reference.sample_width);

  DecodedAudio out;
  out.frame_rate = reference.frame_rate;
  out.sample_width = reference.sample_width;
  out.channels = reference.channels;
  if (c == 1) {
    out.samples.resize(array.data.size());
    convert(array.data.data(), array.data.size(), 1, out.samples.data());
    return out;
  }
  if (array.rank() != 2 || array.shape[0] != c)
    throw std::invalid_argument("buffer of shape " +
                                (array.rank() == 2
                                     ? std::to_string(array.shape[0]) + "x" + std::to_string(array.shape[1])
                                     : std::to_string(array.size())) +
                                " does not fit " + std::to_string(c) + " channels (channels-first expected)");
  const std::size_t n = array.shape[1];
  out.samples.resize(n * c);
  // Block by block, so that each interleaved write pass stays in cache.
  constexpr std::size_t BLOCK = 4096;
  for (std::size_t i0 = 0; i0 < n; i0 += BLOCK) {
    const std::size_t len = std::min(BLOCK, n - i0);
    for (std::size_t k = 0; k < c; ++k)
      convert(array.data.data() + k * n + i0, len, c, out.samples.data() + i0 * c + k);
  }
  return out;
}

// With libstdc++ the mask's words are read 64 entries at a time; elsewhere
// entry by entry.
FrameRuns mask_runs(const SpeechMask& mask) {
  FrameRuns runs;
  const std::size_t n = mask.size();
#if defined(__GLIBCXX__)
  using Word = std::_Bit_type;
  constexpr std::size_t BITS = sizeof(Word) * 8;
  const Word* words = mask.begin()._M_p;  // begin() starts at bit 0 of its word
  // Index of the first entry at or after i equal to `value`, or n.
  auto next = [&](std::size_t i, bool value) {
    while (i < n) {
      Word w = words[i / BITS];
      if (!value) w = ~w;
      w &= ~Word(0) << (i % BITS);  // entries before i do not count
      if (w != 0) return std::min(n, (i / BITS) * BITS + static_cast<std::size_t>(__builtin_ctzll(w)));
      i = (i / BITS + 1) * BITS;
    }
    return n;
  };
#else
  auto next = [&](std::size_t i, bool value) {
    while (i < n && mask[i] != value) ++i;
    return i;
  };
#endif
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = next(i, true);
    if (start == n) break;
    i = next(start, false);
    runs.emplace_back(start, i);
  }
  return runs;
}

FrameRuns complement_runs(const FrameRuns& runs, std::size_t n) {
  FrameRuns gaps;
  std::size_t at = 0;
  for (const auto& [first, second] : runs) {
    if (first > at) gaps.emplace_back(at, first);
    at = std::max(at, second);
  }
  if (at < n) gaps.emplace_back(at, n);
  return gaps;
}

SampleBuffer masked_frames(const SampleBuffer& data, const SpeechMask& mask) {
  SampleBuffer out;
  std::size_t rows = 1, cols = 0;
  if (data.rank() == 1) {
    cols = data.shape[0];
  } else if (data.rank() == 2) {
    rows = data.shape[0];
    cols = data.shape[1];
  } else {
    throw std::invalid_argument("masking takes a one- or two-dimensional buffer");
  }
  if (mask.size() != cols)
    throw std::invalid_argument("mask of " + std::to_string(mask.size()) + " entries for a buffer of " +
                                std::to_string(cols) + " frames");
  // Masks come from speech regions: a few long runs, each copied whole.
  const auto runs = mask_runs(mask);
  std::size_t kept = 0;
  for (const auto& r : runs) kept += r.second - r.first;
  out.shape = data.rank() == 1 ? std::vector<std::size_t>{kept} : std::vector<std::size_t>{rows, kept};
  // Appended run by run into reserved room: each value is written once.
  out.data.reserve(rows * kept);
  for (std::size_t row = 0; row < rows; ++row) {
    const float* src = data.data.data() + row * cols;
    for (const auto& r : runs) out.data.insert(out.data.end(), src + r.first, src + r.second);
  }
  return out;
}

namespace {

// The float scale of `segment`'s samples, once the mask is checked to have
// one entry per frame.
float masked_scale(const DecodedAudio& segment, const SpeechMask& mask) {
  const float inv = 1.0f / static_cast<float>(width_max(segment.sample_width));  // a power of two: exact
  if (mask.size() != segment.frame_count())
    throw std::invalid_argument("mask of " + std::to_string(mask.size()) + " entries for audio of " +
                                std::to_string(segment.frame_count()) + " frames");
  return inv;
}

}  // namespace

SampleBuffer masked_segment_floats(const DecodedAudio& segment, const SpeechMask& mask, bool channels_first) {
  const float inv = masked_scale(segment, mask);
  const std::size_t c = static_cast<std::size_t>(std::max(segment.channels, 1));
  SampleBuffer out;
  const auto runs = mask_runs(mask);
  std::size_t kept = 0;
  for (const auto& r : runs) kept += r.second - r.first;
  if (c == 1)
    out.shape = {kept};
  else
    out.shape = channels_first ? std::vector<std::size_t>{c, kept} : std::vector<std::size_t>{kept, c};
  out.data.resize(kept * c);
  const int32_t* s = segment.samples.data();
  float* d = out.data.data();
  if (c == 1 || !channels_first) {
    for (const auto& r : runs)
      for (std::size_t i = r.first * c; i < r.second * c; ++i) *d++ = static_cast<float>(s[i]) * inv;
  } else {
    for (std::size_t k = 0; k < c; ++k)
      for (const auto& r : runs)
        for (std::size_t i = r.first; i < r.second; ++i) *d++ = static_cast<float>(s[i * c + k]) * inv;
  }
  return out;
}

namespace {

// The float scale of `segment`'s samples, once `runs` are checked to lie
// within its frames.
float runs_scale(const PcmView& segment, const FrameRuns& runs) {
  const float inv = 1.0f / static_cast<float>(width_max(segment.sample_width));  // a power of two: exact
  if (!runs.empty() && runs.back().second > segment.frame_count())
    throw std::invalid_argument("frame runs up to " + std::to_string(runs.back().second) + " for audio of " +
                                std::to_string(segment.frame_count()) + " frames");
  return inv;
}

}  // namespace

std::size_t for_each_masked_block(const DecodedAudio& segment, const SpeechMask& mask,
                                  const std::function<void(const float*, std::size_t)>& take) {
  masked_scale(segment, mask);
  return for_each_masked_block(pcm_view(segment), mask_runs(mask), take);
}

std::size_t for_each_masked_block(const PcmView& segment, const FrameRuns& runs,
                                  const std::function<void(const float*, std::size_t)>& take) {
  const float inv = runs_scale(segment, runs);
  const std::size_t c = static_cast<std::size_t>(std::max(segment.channels, 1));
  constexpr std::size_t BLOCK_VALUES = 1 << 15;  // stays in cache between conversion and use
  const std::size_t block_frames = std::max<std::size_t>(1, BLOCK_VALUES / c);
  std::vector<float> block(block_frames * c);
  std::size_t kept = 0;
  segment.visit([&](const auto* samples) {
    for (const auto& r : runs) {
      for (std::size_t f0 = r.first; f0 < r.second; f0 += block_frames) {
        const std::size_t frames = std::min(block_frames, r.second - f0);
        const auto* s = samples + f0 * c;
        for (std::size_t i = 0; i < frames * c; ++i) block[i] = static_cast<float>(s[i]) * inv;
        segment.release(f0, f0 + frames);
        take(block.data(), frames);
        kept += frames;
      }
    }
  });
  return kept;
}

namespace {

// dBFS of the RMS of n values whose squares sum to `sum`.
double rms_db(float sum, std::size_t n) {
  const float m = sum / static_cast<float>(n);
  const float rms = std::sqrt(m + 1e-12f);
  return static_cast<double>(20.0f * std::log10(rms + 1e-12f));
}

// The float form of the frames of a segment under a mask's runs, value by
// value in masked_segment_floats's order, handed out a few at a time.
template <class T>
class MaskedValues {
 public:
  MaskedValues(const T* samples, const PcmView& segment, const FrameRuns& runs, bool channels_first, float inv)
      : s_(samples),
        segment_(segment),
        runs_(runs),
        c_(static_cast<std::size_t>(std::max(segment.channels, 1))),
        by_channel_(channels_first && c_ > 1),
        inv_(inv) {
    start_run();
  }

  // The next n values (there are at least n more) into out.
  void read(float* out, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, end_ - at_);
      if (by_channel_) {
        for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<float>(s_[(at_ + i) * c_ + channel_]) * inv_;
      } else {
        for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<float>(s_[at_ + i]) * inv_;
      }
      out += take;
      n -= take;
      at_ += take;
      if (segment_.mapped && at_ - read_from_ >= RELEASE_VALUES) give_back();
      if (at_ == end_) next_run();
    }
  }

 private:
  // Values read between releases of a mapped segment's pages.
  static constexpr std::size_t RELEASE_VALUES = std::size_t{1} << 16;

  // Positions count frames when reading channel by channel, values else.
  void start_run() {
    if (run_ >= runs_.size()) return;
    const std::size_t unit = by_channel_ ? 1 : c_;
    at_ = runs_[run_].first * unit;
    end_ = runs_[run_].second * unit;
    read_from_ = at_;
  }
  void next_run() {
    give_back();
    if (++run_ == runs_.size() && by_channel_ && ++channel_ < c_) run_ = 0;
    start_run();
  }
  // The pages of the frames read since read_from_ go back (a mapped
  // segment's only).
  void give_back() {
    if (!segment_.mapped) return;
    if (by_channel_)
      segment_.release(read_from_, at_);
    else
      segment_.release(read_from_ / c_, (at_ + c_ - 1) / c_);
    read_from_ = at_;
  }

  const T* s_;
  const PcmView& segment_;
  const FrameRuns& runs_;
  const std::size_t c_;
  const bool by_channel_;
  const float inv_;
  std::size_t run_ = 0, channel_ = 0, at_ = 0, end_ = 0;
  std::size_t read_from_ = 0;  // where reading went on since the last release
};

// sum_squares over the next n values of `values`, split the same way.
template <class T>
float masked_squares(MaskedValues<T>& values, std::size_t n) {
  if (n <= LEAF) {
    float leaf[LEAF];
    values.read(leaf, n);
    return sum_squares(leaf, n);
  }
  const std::size_t half = pairwise_half(n);
  const float left = masked_squares(values, half);  // the left half's values come first
  const float right = masked_squares(values, n - half);
  return left + right;
}

}  // namespace

double rms_level_db(const SampleBuffer& samples, double floor_db) {
  if (samples.data.empty()) return floor_db;
  return rms_db(sum_squares(samples.data.data(), samples.data.size()), samples.data.size());
}

double masked_rms_level_db(const DecodedAudio& segment, const SpeechMask& mask, bool channels_first, double floor_db) {
  masked_scale(segment, mask);
  return masked_rms_level_db(pcm_view(segment), mask_runs(mask), channels_first, floor_db);
}

double masked_rms_level_db(const PcmView& segment, const FrameRuns& runs, bool channels_first, double floor_db) {
  const float inv = runs_scale(segment, runs);
  std::size_t kept = 0;
  for (const auto& r : runs) kept += r.second - r.first;
  const std::size_t n = kept * static_cast<std::size_t>(std::max(segment.channels, 1));
  if (n == 0) return floor_db;
  return segment.visit([&](const auto* samples) {
    MaskedValues values(samples, segment, runs, channels_first, inv);
    return rms_db(masked_squares(values, n), n);
  });
}

}  // namespace quorlen
