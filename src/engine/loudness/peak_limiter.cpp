#include "engine/loudness/peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <utility>

namespace quorlen {

namespace {

// An envelope held whole.
class WholeEnvelope {
 public:
  explicit WholeEnvelope(const std::vector<float>& values) : values_(values) {}
  std::size_t size() const { return values_.size(); }
  float max() const { return envelope_max(values_); }
  double at(std::size_t m, double) { return values_[m]; }

 private:
  const std::vector<float>& values_;
};

// An envelope held by blocks, read in order: the block under way is made
// again only when some frame of it lies above `limit` (where none does,
// every frame reads as at most the limit, which needs no reduction either).
class BlockedEnvelope {
 public:
  explicit BlockedEnvelope(const BlockEnvelope& envelope) : envelope_(envelope), values_(BlockEnvelope::BLOCK) {}
  std::size_t size() const { return envelope_.frames(); }
  float max() const { return envelope_.max(); }
  double at(std::size_t m, double limit) {
    const std::size_t b = m / BlockEnvelope::BLOCK;
    const float top = envelope_.block_max(b);
    if (!(top > limit)) return top;
    if (b != cached_) {
      envelope_.block_values(b, values_.data());
      cached_ = b;
    }
    return values_[m - b * BlockEnvelope::BLOCK];
  }

 private:
  const BlockEnvelope& envelope_;
  std::vector<float> values_;
  std::size_t cached_ = static_cast<std::size_t>(-1);
};

// Where the curve's values go: a whole vector, one value per frame.
class WholeCurve {
 public:
  explicit WholeCurve(std::vector<float>& curve) : curve_(curve) {}
  void clear() { curve_.clear(); }
  void start(std::size_t frames) { curve_.resize(frames); }
  void put(std::size_t frame, float value) { curve_[frame] = value; }
  void finish(bool reduced) {
    if (!reduced) curve_.clear();
  }

 private:
  std::vector<float>& curve_;
};

// Where the curve's values go: a GainCurve, a block at a time.
class BlockedCurve {
 public:
  explicit BlockedCurve(GainCurve& curve) : curve_(curve), block_(GainCurve::BLOCK) {}
  void clear() { curve_.clear(); }
  void start(std::size_t frames) {
    curve_.reset(frames);
    frames_ = frames;
  }
  void put(std::size_t frame, float value) {
    const std::size_t at = frame % GainCurve::BLOCK;
    block_[at] = value;
    if (at + 1 == GainCurve::BLOCK || frame + 1 == frames_) curve_.set_block(frame / GainCurve::BLOCK, block_.data());
  }
  void finish(bool reduced) {
    if (reduced)
      curve_.set_reduced(true);
    else
      curve_.clear();
  }

 private:
  GainCurve& curve_;
  std::vector<float> block_;
  std::size_t frames_ = 0;
};

template <class Envelope, class Curve>
bool gain_curve(Envelope& envelope, double gain, double ceiling, int frame_rate, Curve& curve,
                const LimiterTiming& timing) {
  curve.clear();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(envelope.size());
  const double limit = ceiling / gain;  // envelope level above which a frame needs a reduction
  if (!(envelope.max() > limit)) return false;

  // Two smoothing boxes of half the attack time; the minimum window reaches
  // as far ahead as both together, and the filter's reach either side.
  const std::ptrdiff_t box = std::max<std::ptrdiff_t>(1, std::lround(timing.attack_ms * 1e-3 * frame_rate / 2));
  const std::ptrdiff_t ahead = 2 * box - 2;
  const std::ptrdiff_t hold = TRUE_PEAK_REACH + 2;
  const double recover = std::exp(-1.0 / (timing.release_ms * 1e-3 * frame_rate));

  auto needed = [&](std::ptrdiff_t m) -> double {  // gain frame m needs
    if (m < 0 || m >= n) return 1.0;
    const double e = envelope.at(static_cast<std::size_t>(m), limit);
    return e > limit ? limit / e : 1.0;
  };

  curve.start(static_cast<std::size_t>(n));
  std::deque<std::pair<std::ptrdiff_t, double>> window;  // ascending needed gains, by frame
  std::vector<double> ring1(static_cast<std::size_t>(box), 1.0), ring2(static_cast<std::size_t>(box), 1.0);
  double sum1 = static_cast<double>(box), sum2 = static_cast<double>(box);
  std::size_t at = 0;  // position in both rings
  double previous = 1.0;
  bool reduced = false;
  // Frame i of the minimum runs from -(ahead + hold): earlier frames see
  // only the silence before the file, which needs no reduction.
  for (std::ptrdiff_t i = -(ahead + hold); i < n; ++i) {
    const std::ptrdiff_t newest = i + ahead + hold;
    const double g = needed(newest);
    while (!window.empty() && window.back().second >= g) window.pop_back();
    window.emplace_back(newest, g);
    while (window.front().first < i - hold) window.pop_front();
    const double u = window.front().second;  // min of needed over [i - hold, i + ahead + hold]

    sum1 += u - ring1[at];
    ring1[at] = u;
    const double v1 = sum1 / static_cast<double>(box);
    sum2 += v1 - ring2[at];
    ring2[at] = v1;
    const double v2 = sum2 / static_cast<double>(box);
    at = at + 1 == static_cast<std::size_t>(box) ? 0 : at + 1;
    if (i < 0) continue;

    const double released = 1.0 - (1.0 - previous) * recover;
    const double out = std::min(v2, released);
    previous = out;
    curve.put(static_cast<std::size_t>(i), static_cast<float>(out));
    reduced = reduced || out < 1.0;
  }
  curve.finish(reduced);
  return reduced;
}

}  // namespace

namespace {

// Block codes: one entry per stretch (the offset of its codes), then per
// value the step from the previous value's bit pattern (1's before a
// stretch's first) plus 2^15, or ESCAPE followed by the pattern's low and
// high halves.
constexpr uint16_t ESCAPE = 0;
constexpr int32_t MAX_STEP = 32767;
constexpr uint32_t ONE_BITS = 0x3f800000u;  // 1.0f

uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float float_of(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

}  // namespace

void GainCurve::values(std::size_t first, std::size_t count, float* out) const {
  std::size_t frame = first;
  const std::size_t last = first + count;
  while (frame < last) {
    const std::size_t b = frame / BLOCK;
    const Codes& codes = blocks_[b];
    if (codes.empty()) {
      const std::size_t end = std::min(last, (b + 1) * BLOCK);
      std::fill(out, out + (end - frame), 1.0f);
      out += end - frame;
      frame = end;
      continue;
    }
    // Decode the stretch from its start, handing out what is asked for.
    const std::size_t in_block = frame - b * BLOCK;
    const std::size_t stretch = in_block / STRETCH;
    const std::size_t start = b * BLOCK + stretch * STRETCH;
    const std::size_t end = std::min({last, start + STRETCH, frames_});
    std::size_t at = codes[stretch];
    uint32_t previous = ONE_BITS;
    for (std::size_t f = start; f < end; ++f) {
      const uint16_t code = codes[at++];
      if (code == ESCAPE) {
        previous = static_cast<uint32_t>(codes[at]) | (static_cast<uint32_t>(codes[at + 1]) << 16);
        at += 2;
      } else {
        previous = static_cast<uint32_t>(static_cast<int64_t>(previous) + (static_cast<int32_t>(code) - 32768));
      }
      if (f >= frame) *out++ = float_of(previous);
    }
    frame = end;
  }
}

std::size_t GainCurve::held_bytes() const {
  std::size_t bytes = 0;
  for (const Codes& codes : blocks_) bytes += codes.size() * sizeof(uint16_t);
  return bytes;
}

void GainCurve::clear() {
  frames_ = 0;
  held_ = 0;
  reduced_ = false;
  blocks_.clear();
  blocks_.shrink_to_fit();
}

void GainCurve::reset(std::size_t frames) {
  clear();
  frames_ = frames;
  blocks_.resize((frames + BLOCK - 1) / BLOCK);
}

void GainCurve::set_block(std::size_t block, const float* values) {
  const std::size_t len = std::min(BLOCK, frames_ - block * BLOCK);
  Codes& held = blocks_[block];
  if (!held.empty()) --held_;
  Codes().swap(held);
  if (std::all_of(values, values + len, [](float v) { return v == 1.0f; })) return;
  const std::size_t stretches = (len + STRETCH - 1) / STRETCH;
  Codes codes(stretches);
  codes.reserve(stretches + len + len / 4);
  for (std::size_t s = 0; s < stretches; ++s) {
    codes[s] = static_cast<uint16_t>(codes.size());
    uint32_t previous = ONE_BITS;
    for (std::size_t i = s * STRETCH; i < std::min(len, (s + 1) * STRETCH); ++i) {
      const uint32_t b = bits_of(values[i]);
      const int64_t step = static_cast<int64_t>(b) - static_cast<int64_t>(previous);
      if (step >= -MAX_STEP && step <= MAX_STEP) {
        codes.push_back(static_cast<uint16_t>(step + 32768));
      } else {
        codes.push_back(ESCAPE);
        codes.push_back(static_cast<uint16_t>(b & 0xffffu));
        codes.push_back(static_cast<uint16_t>(b >> 16));
      }
      previous = b;
    }
  }
  codes.shrink_to_fit();
  held = std::move(codes);
  ++held_;
}

bool limiter_gain_curve(const std::vector<float>& envelope, double gain, double ceiling, int frame_rate,
                        std::vector<float>& curve, const LimiterTiming& timing) {
  WholeEnvelope whole(envelope);
  WholeCurve out(curve);
  return gain_curve(whole, gain, ceiling, frame_rate, out, timing);
}

bool limiter_gain_curve(const BlockEnvelope& envelope, double gain, double ceiling, int frame_rate,
                        std::vector<float>& curve, const LimiterTiming& timing) {
  BlockedEnvelope blocked(envelope);
  WholeCurve out(curve);
  return gain_curve(blocked, gain, ceiling, frame_rate, out, timing);
}

bool limiter_gain_curve(const BlockEnvelope& envelope, double gain, double ceiling, int frame_rate, GainCurve& curve,
                        const LimiterTiming& timing) {
  BlockedEnvelope blocked(envelope);
  BlockedCurve out(curve);
  return gain_curve(blocked, gain, ceiling, frame_rate, out, timing);
}

}  // namespace quorlen
