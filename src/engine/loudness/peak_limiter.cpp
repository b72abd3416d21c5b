#include "engine/loudness/peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

template <class Envelope>
bool gain_curve(Envelope& envelope, double gain, double ceiling, int frame_rate, std::vector<float>& curve,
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

  curve.resize(static_cast<std::size_t>(n));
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
    curve[static_cast<std::size_t>(i)] = static_cast<float>(out);
    reduced = reduced || out < 1.0;
  }
  if (!reduced) curve.clear();
  return reduced;
}

}  // namespace

bool limiter_gain_curve(const std::vector<float>& envelope, double gain, double ceiling, int frame_rate,
                        std::vector<float>& curve, const LimiterTiming& timing) {
  WholeEnvelope whole(envelope);
  return gain_curve(whole, gain, ceiling, frame_rate, curve, timing);
}

bool limiter_gain_curve(const BlockEnvelope& envelope, double gain, double ceiling, int frame_rate,
                        std::vector<float>& curve, const LimiterTiming& timing) {
  BlockedEnvelope blocked(envelope);
  return gain_curve(blocked, gain, ceiling, frame_rate, curve, timing);
}

}  // namespace quorlen
