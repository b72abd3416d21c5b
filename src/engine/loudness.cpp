// Integrated loudness (ITU-R BS.1770) through libebur128 in its exact
// integrated mode (EBUR128_MODE_I; the histogram mode rounds block energies
// and reads up to 0.05 LU off).
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "loudness.h"
#include "quorlen.h"

namespace quorlen {

namespace {

constexpr double NO_MEASUREMENT = -std::numeric_limits<double>::infinity();
constexpr double BLOCK_SECONDS = 0.4;  // one gating block

struct Ebur128Destroyer {
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Ebur128Ptr = std::unique_ptr<ebur128_state, Ebur128Destroyer>;

// Input the meter cannot measure (too short for one block, or not finite);
// turned into -inf by the two operations, never seen by callers.
class MeterValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

void check_ebur128(int rc, const char* what) {
  if (rc != EBUR128_SUCCESS) throw std::runtime_error(std::string("loudness meter: ") + what + " failed (code " + std::to_string(rc) + ")");
}

// Gated integrated loudness in LUFS of `frames` frame-major frames of
// `channels` floats at `frame_rate`; -inf for less than one block or when
// no block passes the gates. Throws MeterValueError for samples that are
// not finite, std::runtime_error
// when the meter cannot be made or fails.
double integrated_loudness(const float* data, std::size_t frames, int channels, int frame_rate) {
  const std::size_t count = frames * static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(data[i])) throw MeterValueError("samples are not finite");
  LoudnessMeter meter(channels, frame_rate);
  const std::size_t step = 1 << 16;
  for (std::size_t pos = 0; pos < frames; pos += step)
    meter.add(data + pos * static_cast<std::size_t>(channels), std::min(step, frames - pos));
  return meter.integrated();
}

}  // namespace

struct LoudnessMeter::State {
  Ebur128Ptr meter;
  double min_frames = 0;   // one gating block
  std::size_t frames = 0;  // added so far
};

LoudnessMeter::LoudnessMeter(int channels, int frame_rate) : state_(std::make_unique<State>()) {
  if (channels < 1 || frame_rate <= 0)
    throw std::runtime_error("loudness meter: cannot measure " + std::to_string(channels) + " channels at " +
                             std::to_string(frame_rate) + " Hz");
  state_->meter.reset(
      ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(frame_rate), EBUR128_MODE_I));
  if (!state_->meter)
    throw std::runtime_error("loudness meter: cannot make a meter for " + std::to_string(channels) +
                             " channels at " + std::to_string(frame_rate) + " Hz");
  state_->min_frames = BLOCK_SECONDS * frame_rate;
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* frames, std::size_t count) {
  check_ebur128(ebur128_add_frames_float(state_->meter.get(), frames, count), "adding frames");
  state_->frames += count;
}

double LoudnessMeter::integrated() const {
  if (static_cast<double>(state_->frames) < state_->min_frames) return NO_MEASUREMENT;
  double lufs = NO_MEASUREMENT;
  check_ebur128(ebur128_loudness_global(state_->meter.get(), &lufs), "integrated loudness");
  return std::isnan(lufs) ? NO_MEASUREMENT : lufs;
}

double Quorlen::_measure_array_loudness(const SampleBuffer& samples, int frame_rate, int channels) const {
  // Frame-major input: transpose a channels-first buffer, else one channel.
  std::vector<float> transposed;
  const float* data = samples.data.data();
  std::size_t rows = samples.data.size();
  int cols = 1;
  if (channels > 1 && samples.rank() == 2) {
    const std::size_t c = samples.shape[0], n = samples.shape[1];
    transposed.resize(c * n);
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t i = 0; i < n; ++i) transposed[i * c + k] = samples.data[k * n + i];
    data = transposed.data();
    rows = n;
    cols = static_cast<int>(c);
  }
  return frame_major_loudness(data, rows, cols, frame_rate);
}

double frame_major_loudness(const float* data, std::size_t frames, int channels, int frame_rate) {
  try {
    return integrated_loudness(data, frames, channels, frame_rate);
  } catch (const MeterValueError&) {
    return NO_MEASUREMENT;
  }
}

double Quorlen::_measure_loudness(const std::vector<DecodedAudio>& speech_chunks) const {
  if (speech_chunks.empty()) return NO_MEASUREMENT;
  const DecodedAudio joined = concat(speech_chunks);
  if (joined.duration_ms() < 400) return NO_MEASUREMENT;
  const SampleBuffer buffer = _segment_to_float_array(joined);
  try {
    return integrated_loudness(buffer.data.data(), joined.frame_count(), std::max(joined.channels, 1),
                               joined.frame_rate);
  } catch (const MeterValueError&) {
    return NO_MEASUREMENT;
  }
}

}  // namespace quorlen
