// Integrated loudness (ITU-R BS.1770) through libebur128 in its exact
// integrated mode (EBUR128_MODE_I; the histogram mode rounds block energies
// and reads up to 0.05 LU off).
#include "engine/loudness/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/pcm.h"
#include "engine/base/job_context.h"
#include "engine/base/run_pieces.h"
#include "engine/base/usable_cores.h"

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
  if (rc != EBUR128_SUCCESS)
    throw std::runtime_error(std::string("loudness meter: ") + what + " failed (code " + std::to_string(rc) + ")");
}

// Gated integrated loudness in LUFS of `frames` frame-major frames of
// `channels` floats at `frame_rate`; -inf for less than one block or when
// no block passes the gates. Throws MeterValueError for samples that are
// not finite, std::runtime_error
// when the meter cannot be made or fails.
double checked_loudness(const float* data, std::size_t frames, int channels, int frame_rate) {
  const std::size_t count = frames * static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(data[i])) throw MeterValueError("samples are not finite");
  LoudnessMeter meter(channels, frame_rate);
  const std::size_t step = 1 << 16;
  for (std::size_t pos = 0; pos < frames; pos += step)
    meter.add(data + pos * static_cast<std::size_t>(channels), std::min(step, frames - pos));
  return meter.integrated();
}

// Throws std::runtime_error for no channel or no rate.
void check_layout(int channels, int frame_rate) {
  if (channels < 1 || frame_rate <= 0)
    throw std::runtime_error("loudness meter: cannot measure " + std::to_string(channels) + " channels at " +
                             std::to_string(frame_rate) + " Hz");
}

}  // namespace

struct LoudnessMeter::State {
  Ebur128Ptr meter;
  double min_frames = 0;   // one gating block
  std::size_t frames = 0;  // added so far
};

LoudnessMeter::LoudnessMeter(int channels, int frame_rate) : state_(std::make_unique<State>()) {
  check_layout(channels, frame_rate);
  state_->meter.reset(
      ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(frame_rate), EBUR128_MODE_I));
  if (!state_->meter)
    throw std::runtime_error("loudness meter: cannot make a meter for " + std::to_string(channels) + " channels at " +
                             std::to_string(frame_rate) + " Hz");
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

double buffer_loudness(const SampleBuffer& samples, int frame_rate, int channels) {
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
    return checked_loudness(data, frames, channels, frame_rate);
  } catch (const MeterValueError&) {
    return NO_MEASUREMENT;
  }
}

namespace {

// True peak of frames [first, last) of `source`, with `history` frames
// before `first` fed beforehand (their own peaks are not counted).
double true_peak_range(const FrameSource& source, std::size_t first, std::size_t last, std::size_t history,
                       int channels, int frame_rate) {
  Ebur128Ptr meter(
      ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(frame_rate), EBUR128_MODE_TRUE_PEAK));
  if (!meter) throw std::runtime_error("loudness meter: cannot make a true-peak meter");
  const std::size_t c = static_cast<std::size_t>(channels);
  constexpr std::size_t BLOCK = 1 << 14;
  std::vector<float> block(BLOCK * c);
  const std::size_t lead = std::min(history, first);
  if (lead > 0) {
    source(first - lead, lead, block.data());
    check_ebur128(ebur128_add_frames_float(meter.get(), block.data(), lead), "adding frames");
  }
  double peak = 0.0;
  for (std::size_t pos = first; pos < last; pos += BLOCK) {
    throw_if_cancelled();
    const std::size_t count = std::min(BLOCK, last - pos);
    source(pos, count, block.data());
    check_ebur128(ebur128_add_frames_float(meter.get(), block.data(), count), "adding frames");
    // The peaks of this call alone, so the history's are never counted.
    for (unsigned k = 0; k < c; ++k) {
      double p = 0.0;
      check_ebur128(ebur128_prev_true_peak(meter.get(), k, &p), "true peak");
      peak = std::max(peak, p);
    }
  }
  return peak;
}

using FrameRun = std::pair<std::size_t, std::size_t>;  // frames [first, last)

// The largest true peak of the frames of `runs` (in order, `frames` in
// all), shared among helper threads where there are many: piece k takes
// the frames from the k-th share on, each run of them by a meter first fed
// the frames just before it.
double max_true_peak_of_runs(const FrameSource& source, const std::vector<FrameRun>& runs, std::size_t frames,
                             int channels, int frame_rate) {
  // The interpolator looks 13 frames back; a little more history costs nothing.
  constexpr std::size_t HISTORY = 64;
  constexpr std::size_t MIN_PIECE = 1 << 18;
  const std::size_t pieces =
      std::max<std::size_t>(1, std::min<std::size_t>(std::min(4u, usable_cores()), frames / MIN_PIECE));
  std::vector<double> peaks(pieces, 0.0);
  run_pieces(static_cast<int>(pieces), [&](int p) {
    const std::size_t k = static_cast<std::size_t>(p);
    const std::size_t from = frames * k / pieces, to = frames * (k + 1) / pieces;
    std::size_t before = 0;  // frames in the runs before
    for (const auto& [first, last] : runs) {
      const std::size_t a = std::max(from, before), b = std::min(to, before + (last - first));
      if (a < b)
        peaks[k] = std::max(peaks[k], true_peak_range(source, first + (a - before), first + (b - before), HISTORY,
                                                      channels, frame_rate));
      before += last - first;
    }
  });
  return *std::max_element(peaks.begin(), peaks.end());
}

}  // namespace

double max_true_peak(const FrameSource& source, std::size_t frames, int channels, int frame_rate) {
  check_layout(channels, frame_rate);
  return max_true_peak_of_runs(source, {FrameRun{0, frames}}, frames, channels, frame_rate);
}

double max_true_peak(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                     const TruePeakTest& wanted) {
  check_layout(channels, frame_rate);
  std::vector<FrameRun> runs;  // of wanted stretches
  std::size_t wanted_frames = 0;
  for (std::size_t first = 0; first < frames; first += TRUE_PEAK_STRETCH) {
    const std::size_t count = std::min(TRUE_PEAK_STRETCH, frames - first);
    if (!wanted(first, count)) continue;
    if (runs.empty() || runs.back().second != first)
      runs.emplace_back(first, first + count);
    else
      runs.back().second = first + count;
    wanted_frames += count;
  }
  return max_true_peak_of_runs(source, runs, wanted_frames, channels, frame_rate);
}

double integrated_loudness(const std::vector<DecodedAudio>& pieces) {
  if (pieces.empty()) return NO_MEASUREMENT;
  const DecodedAudio joined = concat(pieces);
  if (joined.duration_ms() < 400) return NO_MEASUREMENT;
  const SampleBuffer buffer = to_float_buffer(joined);
  try {
    return checked_loudness(buffer.data.data(), joined.frame_count(), std::max(joined.channels, 1), joined.frame_rate);
  } catch (const MeterValueError&) {
    return NO_MEASUREMENT;
  }
}

}  // namespace quorlen
