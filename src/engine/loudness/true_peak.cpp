#include "engine/loudness/true_peak.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>

#include "engine/base/run_pieces.h"
#include "engine/base/usable_cores.h"

namespace quorlen {
namespace {

constexpr int TAPS = 2 * TRUE_PEAK_REACH;  // input samples per interpolated point

// Coefficients of the interpolated point k/4 after frame n (k = 1, 2, 3):
// point = sum over t of PHASES[k - 1][t] * x[n - TRUE_PEAK_REACH + 1 + t].
// From the prototype h(m) = sinc(m / 4) * hann, m = -24..24 in oversampled
// steps; the point at oversampled position 4n + k takes h(4d + k) * x[n - d]
// for d = -6..5.
struct Phases {
  std::array<std::array<float, TAPS>, TRUE_PEAK_OVERSAMPLING - 1> coeff{};
  Phases() {
    constexpr int F = TRUE_PEAK_OVERSAMPLING;
    constexpr int HALF = 24;  // prototype half length in oversampled steps (49 taps)
    auto h = [](int m) {
      const double x = std::numbers::pi * m / F;
      const double sinc = m == 0 ? 1.0 : std::sin(x) / x;
      const double hann = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * (m + HALF) / (2.0 * HALF)));
      return sinc * hann;
    };
    for (int k = 1; k < F; ++k)
      for (int t = 0; t < TAPS; ++t) {
        const int d = TRUE_PEAK_REACH - 1 - t;  // x[n - d] with n - d = n - REACH + 1 + t
        coeff[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(t)] = static_cast<float>(h(4 * d + k));
      }
  }
};

const Phases& phases() {
  static const Phases p;
  return p;
}

// Frames of interleaved audio of `total` frames, `samples` pointing at frame
// `first`; frames outside [0, total) read as silence, and only frames held
// are asked for.
struct FrameWindow {
  const float* samples;
  std::size_t first;
  std::size_t total;
  std::size_t channels;

  float at(std::ptrdiff_t frame, std::size_t channel) const {
    return frame >= 0 && static_cast<std::size_t>(frame) < total
               ? samples[(static_cast<std::size_t>(frame) - first) * channels + channel]
               : 0.0f;
  }
};

FrameWindow whole(const FloatAudio& audio) {
  return {audio.samples.data(), 0, audio.frame_count(), static_cast<std::size_t>(audio.channels)};
}

// Envelope of frames [first, last) into out[0..last - first); reads frames
// [first - TRUE_PEAK_REACH + 1, last + TRUE_PEAK_REACH - 1).
void envelope_range(const FrameWindow& audio, std::size_t first, std::size_t last, float* out) {
  const Phases& ph = phases();
  const std::size_t c = audio.channels;
  constexpr std::size_t BLOCK = 2048;
  // One channel of a block with its reach on both sides; zero outside the file.
  std::array<float, BLOCK + TAPS> x{};
  std::array<float, BLOCK> acc{};
  for (std::size_t b0 = first; b0 < last; b0 += BLOCK) {
    const std::size_t len = std::min(BLOCK, last - b0);
    float* e = out + (b0 - first);
    std::fill(e, e + len, 0.0f);
    for (std::size_t k = 0; k < c; ++k) {
      // x[j] = sample at frame b0 - REACH + 1 + j
      for (std::size_t j = 0; j < len + TAPS - 1; ++j)
        x[j] = audio.at(static_cast<std::ptrdiff_t>(b0 + j) - (TRUE_PEAK_REACH - 1), k);
      for (std::size_t i = 0; i < len; ++i) e[i] = std::max(e[i], std::fabs(x[i + TRUE_PEAK_REACH - 1]));
      for (const auto& co : ph.coeff) {
        std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(len), 0.0f);
        for (int t = 0; t < TAPS; ++t) {
          const float h = co[static_cast<std::size_t>(t)];
          const float* src = x.data() + t;
          for (std::size_t i = 0; i < len; ++i) acc[i] += h * src[i];
        }
        for (std::size_t i = 0; i < len; ++i) e[i] = std::max(e[i], std::fabs(acc[i]));
      }
    }
  }
}

// The largest magnitude of the three points interpolated between frame -1
// (silence) and frame 0: a meter that starts on a loud first sample reads
// them too. Reads frames [0, TRUE_PEAK_REACH).
float lead_in_peak(const FrameWindow& audio) {
  const Phases& ph = phases();
  float peak = 0.0f;
  for (std::size_t k = 0; k < audio.channels; ++k)
    for (const auto& co : ph.coeff) {
      float acc = 0.0f;
      for (int t = 0; t < TAPS; ++t) {
        const std::ptrdiff_t f = -1 - (TRUE_PEAK_REACH - 1) + t;
        if (f >= 0 && static_cast<std::size_t>(f) < audio.total)
          acc += co[static_cast<std::size_t>(t)] * audio.at(f, k);
      }
      peak = std::max(peak, std::fabs(acc));
    }
  return peak;
}

// The first frame the envelope of frames from `frame` on reads.
std::size_t reach_back(std::size_t frame) { return frame > TRUE_PEAK_REACH - 1 ? frame - (TRUE_PEAK_REACH - 1) : 0; }

}  // namespace

std::vector<float> true_peak_envelope(const FloatAudio& audio) {
  const std::size_t n = audio.frame_count();
  const FrameWindow all = whole(audio);
  std::vector<float> env(n);
  constexpr std::size_t MIN_PIECE = 1 << 18;
  const std::size_t pieces =
      std::max<std::size_t>(1, std::min<std::size_t>(std::min(4u, usable_cores()), n / MIN_PIECE));
  run_pieces(static_cast<int>(pieces), [&](int p) {
    const std::size_t k = static_cast<std::size_t>(p);
    envelope_range(all, n * k / pieces, n * (k + 1) / pieces, env.data() + n * k / pieces);
  });
  if (n > 0) env[0] = std::max(env[0], lead_in_peak(all));
  return env;
}

BlockEnvelope::BlockEnvelope(const FloatAudio& audio)
    : owned_(std::make_unique<FloatAudioReader>(audio)), reader_(*owned_), frames_(audio.frame_count()) {
  maxima_.resize((frames_ + BLOCK - 1) / BLOCK);
  compute_from(0);
}

BlockEnvelope::BlockEnvelope(const FloatAudio& audio, std::vector<float> leading)
    : owned_(std::make_unique<FloatAudioReader>(audio)),
      reader_(*owned_),
      frames_(audio.frame_count()),
      maxima_(std::move(leading)) {
  take_leading();
}

BlockEnvelope::BlockEnvelope(const FrameReader& audio) : reader_(audio), frames_(audio.frames()) {
  maxima_.resize((frames_ + BLOCK - 1) / BLOCK);
  compute_from(0);
}

BlockEnvelope::BlockEnvelope(const FrameReader& audio, std::vector<float> leading)
    : reader_(audio), frames_(audio.frames()), maxima_(std::move(leading)) {
  take_leading();
}

BlockEnvelope::~BlockEnvelope() = default;

void BlockEnvelope::take_leading() {
  const std::size_t blocks = (frames_ + BLOCK - 1) / BLOCK;
  const std::size_t given = std::min(maxima_.size(), blocks);
  maxima_.resize(blocks);
  compute_from(given);
}

void BlockEnvelope::compute_from(std::size_t first_block) {
  const std::size_t blocks = maxima_.size() - first_block;
  constexpr std::size_t MIN_PIECE = (1 << 18) / BLOCK;  // blocks
  const std::size_t pieces =
      std::max<std::size_t>(1, std::min<std::size_t>(std::min(4u, usable_cores()), blocks / MIN_PIECE));
  run_pieces(static_cast<int>(pieces), [&](int p) {
    const std::size_t k = static_cast<std::size_t>(p);
    std::vector<float> values(BLOCK);
    for (std::size_t b = first_block + blocks * k / pieces; b < first_block + blocks * (k + 1) / pieces; ++b) {
      block_values(b, values.data());
      const std::size_t len = std::min(BLOCK, frames_ - b * BLOCK);
      maxima_[b] = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(len));
    }
  });
  for (const float m : maxima_) max_ = std::max(max_, m);
}

std::size_t settled_block_maxima_reads_from(std::size_t blocks) { return reach_back(blocks * BlockEnvelope::BLOCK); }

void settled_block_maxima(const float* window, std::size_t window_first, int channels, std::size_t known,
                          std::vector<float>& maxima) {
  constexpr std::size_t BLOCK = BlockEnvelope::BLOCK;
  const FrameWindow held{window, window_first, known, static_cast<std::size_t>(channels)};
  // A block's values read the frames up to TRUE_PEAK_REACH - 1 after it.
  std::vector<float> values;
  for (std::size_t b = maxima.size(); (b + 1) * BLOCK + TRUE_PEAK_REACH <= known; b = maxima.size()) {
    values.resize(BLOCK);
    envelope_range(held, b * BLOCK, (b + 1) * BLOCK, values.data());
    if (b == 0) values[0] = std::max(values[0], lead_in_peak(held));
    maxima.push_back(*std::max_element(values.begin(), values.end()));
  }
}

void settled_block_maxima(const FloatAudio& audio, std::size_t known, std::vector<float>& maxima) {
  settled_block_maxima(audio.samples.data(), 0, audio.channels, known, maxima);
}

void BlockEnvelope::block_values(std::size_t block, float* out) const {
  const std::size_t first = block * BLOCK;
  const std::size_t last = std::min(frames_, first + BLOCK);
  const std::size_t c = static_cast<std::size_t>(reader_.channels());
  FrameWindow held{reader_.data(), 0, frames_, c};
  if (!held.samples) {
    // The frames the block's values read, copied out of the reader.
    thread_local std::vector<float> frames;
    const std::size_t from = reach_back(first), to = std::min(frames_, last + TRUE_PEAK_REACH);
    frames.resize((to - from) * c);
    reader_.read(from, to - from, frames.data());
    held = FrameWindow{frames.data(), from, frames_, c};
  }
  envelope_range(held, first, last, out);
  if (block == 0 && frames_ > 0) out[0] = std::max(out[0], lead_in_peak(held));
}

float envelope_peak(const FloatAudio& audio) {
  const std::size_t n = audio.frame_count();
  if (n == 0) return 0.0f;
  const FrameWindow all = whole(audio);
  constexpr std::size_t PIECE = 1 << 14;
  std::vector<float> values(std::min(PIECE, n));
  float peak = lead_in_peak(all);
  for (std::size_t first = 0; first < n; first += PIECE) {
    const std::size_t last = std::min(n, first + PIECE);
    envelope_range(all, first, last, values.data());
    peak =
        std::max(peak, *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(last - first)));
  }
  return peak;
}

float envelope_max(const std::vector<float>& envelope) {
  float m = 0.0f;
  for (const float v : envelope) m = std::max(m, v);
  return m;
}

}  // namespace quorlen
