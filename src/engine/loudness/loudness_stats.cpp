// Whole-file loudness figures through libebur128, fed the file in stretches
// of at most 100 ms that end on the 100 ms marks, so that momentary and
// short-term loudness are read at 10 Hz as EBU Tech 3341 asks of a meter's
// maxima.
//
// Two meters share the work on threads of their own, both fed the same
// frames: one for the integrated loudness, the loudness range and the
// sample peak, one reading the momentary and short-term loudness; the true
// peak and the speech loudness are measured on further helpers. Both have
// the short-term mode, so they keep the same 3 s of history and their
// figures are, bit for bit, those of one meter in all the modes.
//
// A short-term reading sums 3 s of history, ten times a second: read at
// every mark it would be most of the work. The momentary readings (400 ms,
// read at every mark anyway) bound it: the 3 s before a mark lie inside the
// 400 ms windows of a few earlier marks, so the 3 s energy is at most the
// sum of their energies scaled by 4/30. A short-term reading is taken only
// where that bound reaches the largest reading so far; one skipped is
// below it, so the maximum is the one every reading gives.
#include "engine/loudness/loudness_stats.h"

#include <ebur128.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/audio/frame_store.h"
#include "engine/base/job_context.h"
#include "engine/loudness/loudness.h"
#include "engine/loudness/true_peak.h"
#include "engine/speech/detect.h"

namespace quorlen {

namespace {

constexpr double NO_MEASUREMENT = -std::numeric_limits<double>::infinity();
constexpr int READS_PER_SECOND = 10;        // momentary and short-term read every 100 ms
constexpr double MOMENTARY_SECONDS = 0.4;   // momentary window
constexpr double SHORT_TERM_SECONDS = 3.0;  // short-term window
constexpr double LRA_GATE_LUFS = -70.0;     // absolute gate of the loudness range
// The true peak is measured apart (max_true_peak), in pieces.
struct Ebur128Destroyer {
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Ebur128Ptr = std::unique_ptr<ebur128_state, Ebur128Destroyer>;

void check(int rc, const char* what) {
  if (rc != EBUR128_SUCCESS)
    throw std::runtime_error(std::string("loudness meter: ") + what + " failed (code " + std::to_string(rc) + ")");
}

double level_db(double magnitude) { return magnitude > 0.0 ? 20.0 * std::log10(magnitude) : NO_MEASUREMENT; }

double finite_or_none(double lufs) { return std::isfinite(lufs) ? lufs : NO_MEASUREMENT; }

// The meters of the figures and what each reads.
struct MeterPlan {
  int modes;
  bool reads_loudness;  // the momentary and short-term loudness at every mark
};
std::vector<MeterPlan> meter_plans() {
  return {{EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK, false},
          {EBUR128_MODE_S, true}};
}
constexpr std::size_t WHOLE_METER = 0, READING_METER = 1;

// BS.1770's loudness of a mean square energy and back, as libebur128 has it.
double energy_of(double lufs) { return std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0; }
// Headroom of the short-term bound for the rounding of the conversions
// (each well under 1e-14 relative).
constexpr double BOUND_HEADROOM = 1.0 + 1e-9;

// A libebur128 meter fed in stretches that end on the 100 ms marks, reading
// at each mark (and at the end of the audio) what its plan says.
class MarkedMeter {
 public:
  MarkedMeter(const MeterPlan& plan, unsigned channels, int rate)
      : plan_(plan),
        rate_(rate),
        c_(channels),
        // The step between the marks whose 400 ms windows (libebur128's
        // 4 x (rate + 5) / 10 frames) cover the 3 s before a mark without a
        // gap: every fourth where four marks are exactly 400 ms apart (the
        // rate a multiple of 5), else every third.
        step_(rate % 5 == 0 ? 4 : 3),
        windows_(step_ == 4 ? 8 : 10),
        st_(ebur128_init(channels, static_cast<unsigned long>(rate), plan.modes)) {
    if (!st_)
      throw std::runtime_error("loudness meter: cannot make a meter for " + std::to_string(channels) + " channels at " +
                               std::to_string(rate) + " Hz");
  }

  void add(const float* frames, std::size_t count) {
    std::size_t at = 0;
    while (at < count) {
      while (boundary(mark_) <= done_) ++mark_;  // a mark without frames of its own (rates under 10 Hz)
      const std::size_t n = std::min(boundary(mark_) - done_, count - at);
      check(ebur128_add_frames_float(st_.get(), frames + at * c_, n), "adding frames");
      at += n;
      done_ += n;
      if (done_ == boundary(mark_)) {
        read(true);
        ++mark_;
      }
    }
  }
  // The last stretch, short of its mark, is read at the end.
  void end() {
    if (done_ > boundary(mark_ - 1)) read(false);
  }
  double largest_momentary() const { return largest_momentary_; }
  double largest_short_term() const { return largest_short_term_; }
  ebur128_state* state() const { return st_.get(); }

 private:
  std::size_t boundary(std::size_t mark) const { return mark * static_cast<std::size_t>(rate_) / READS_PER_SECOND; }

  // `on_mark`: done_ is the boundary of mark_ (else the end of the audio).
  void read(bool on_mark) {
    if (!plan_.reads_loudness) return;
    double lufs = NO_MEASUREMENT;
    const bool momentary = static_cast<double>(done_) >= MOMENTARY_SECONDS * rate_;
    if (momentary) {
      check(ebur128_loudness_momentary(st_.get(), &lufs), "momentary loudness");
      largest_momentary_ = std::max(largest_momentary_, finite_or_none(lufs));
    }
    if (on_mark) {
      if (momentary_energy_.size() <= mark_) momentary_energy_.resize(mark_ + 1, -1.0);
      momentary_energy_[mark_] = momentary ? energy_of(lufs) : -1.0;
    }
    if (static_cast<double>(done_) < SHORT_TERM_SECONDS * rate_) return;
    if (on_mark && below_largest_short_term()) return;
    check(ebur128_loudness_shortterm(st_.get(), &lufs), "short-term loudness");
    largest_short_term_ = std::max(largest_short_term_, finite_or_none(lufs));
  }

  // Whether the 3 s before mark_ are sure to be quieter than the largest
  // short-term reading so far, from the momentary readings of the marks
  // whose windows cover them. False where one of those is missing.
  bool below_largest_short_term() const {
    if (!std::isfinite(largest_short_term_) || mark_ < step_ * (windows_ - 1)) return false;
    double sum = 0.0;
    for (std::size_t i = 0; i < windows_; ++i) {
      const double e = momentary_energy_[mark_ - step_ * i];
      if (e < 0.0) return false;
      sum += e;
    }
    const double bound = sum * 4.0 / 30.0 * BOUND_HEADROOM;
    return bound < energy_of(largest_short_term_);
  }

  const MeterPlan plan_;
  const int rate_;
  const std::size_t c_;
  const std::size_t step_, windows_;
  Ebur128Ptr st_;
  std::size_t done_ = 0, mark_ = 1;
  double largest_momentary_ = NO_MEASUREMENT, largest_short_term_ = NO_MEASUREMENT;
  std::vector<double> momentary_energy_;  // by mark; -1 where there was no reading
};

// The figures from the meters of meter_plans(), all fed the same `frames`
// frames, and the true peak.
LoudnessStats figures_of(const std::vector<std::unique_ptr<MarkedMeter>>& meters, unsigned channels, std::size_t frames,
                         int rate, double true_peak) {
  LoudnessStats stats{};
  stats.max_momentary_lufs = meters[READING_METER]->largest_momentary();
  stats.max_short_term_lufs = meters[READING_METER]->largest_short_term();
  ebur128_state* whole = meters[WHOLE_METER]->state();
  check(ebur128_loudness_global(whole, &stats.integrated_lufs), "integrated loudness");
  stats.integrated_lufs = finite_or_none(stats.integrated_lufs);
  // libebur128 gives 0 LU when no short-term block passes the absolute gate:
  // that is no measurement, not a range of 0.
  stats.loudness_range_lu = NO_MEASUREMENT;
  if (stats.max_short_term_lufs > LRA_GATE_LUFS) {
    check(ebur128_loudness_range(whole, &stats.loudness_range_lu), "loudness range");
    if (!std::isfinite(stats.loudness_range_lu)) stats.loudness_range_lu = NO_MEASUREMENT;
  }
  double sample_peak = 0.0;
  for (unsigned k = 0; k < channels; ++k) {
    double peak = 0.0;
    check(ebur128_sample_peak(whole, k, &peak), "sample peak");
    sample_peak = std::max(sample_peak, peak);
  }
  stats.true_peak_dbtp = level_db(true_peak);
  stats.sample_peak_dbfs = level_db(sample_peak);
  stats.duration_s = static_cast<double>(frames) / rate;
  stats.speech_lufs = NO_MEASUREMENT;
  return stats;
}

std::vector<std::unique_ptr<MarkedMeter>> make_meters(unsigned channels, int rate) {
  std::vector<std::unique_ptr<MarkedMeter>> meters;
  for (const MeterPlan& plan : meter_plans()) meters.push_back(std::make_unique<MarkedMeter>(plan, channels, rate));
  return meters;
}

}  // namespace

LoudnessStats measure_loudness_stats(const DecodedAudio& audio, const SpeechMask* speech_mask) {
  return measure_loudness_stats(pcm_view(audio), speech_mask);
}

LoudnessStats measure_loudness_stats(const PcmView& audio, const SpeechMask* speech_mask) {
  if (audio.sample_width != 1 && audio.sample_width != 2 && audio.sample_width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(audio.sample_width) +
                                " (expected 1, 2 or 4 bytes)");
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 1));
  const float inv = std::ldexp(1.0f, -(8 * audio.sample_width - 1));
  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
    audio.visit([&](const auto* samples) {
      const auto* s = samples + first * c;
      for (std::size_t i = 0; i < count * c; ++i) out[i] = static_cast<float>(s[i]) * inv;
    });
    audio.release(first, first + count);  // the meters read on their own threads, each from the front
  };
  return measure_loudness_stats(source, audio.frame_count(), audio.channels, audio.frame_rate, speech_mask);
}

LoudnessStats measure_loudness_stats(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                                     const SpeechMask* speech_mask) {
  return measure_loudness_stats(source, frames, channels, frame_rate, speech_mask, LoudnessHints{});
}

LoudnessStats measure_loudness_stats(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                                     const SpeechMask* speech_mask, const LoudnessHints& hints) {
  if (channels < 1 || frame_rate <= 0)
    throw std::runtime_error("loudness meter: cannot measure " + std::to_string(channels) + " channels at " +
                             std::to_string(frame_rate) + " Hz");
  if (speech_mask != nullptr && speech_mask->size() != frames)
    throw std::invalid_argument("mask of " + std::to_string(speech_mask->size()) + " entries for audio of " +
                                std::to_string(frames) + " frames");

  const auto c = static_cast<unsigned>(channels);
  const int rate = frame_rate;
  const std::vector<std::unique_ptr<MarkedMeter>> meters = make_meters(c, rate);
  // Feeds meter k every frame, in order.
  auto feed = [&](std::size_t k) {
    constexpr std::size_t BLOCK = 1 << 14;
    std::vector<float> block(BLOCK * c);
    for (std::size_t pos = 0; pos < frames; pos += BLOCK) {
      throw_if_cancelled();
      const std::size_t count = std::min(BLOCK, frames - pos);
      source(pos, count, block.data());
      meters[k]->add(block.data(), count);
    }
    meters[k]->end();
  };

  // The true peak, the speech loudness and all meters but the first on
  // helpers while the first runs here (a future of std::async waits for its
  // thread when destroyed, so an early exit joins them too). The helpers
  // work for the calling thread's job: a cancelled job stops them at their
  // next block.
  std::future<double> true_peak;
  if (!hints.true_peak_dbtp)
    true_peak = std::async(std::launch::async, within_current_job([&] {
                             return hints.true_peak_wanted
                                        ? max_true_peak(source, frames, channels, rate, hints.true_peak_wanted)
                                        : max_true_peak(source, frames, channels, rate);
                           }));
  std::future<double> speech_lufs;
  if (speech_mask != nullptr && !hints.speech_lufs) {
    speech_lufs = std::async(std::launch::async, within_current_job([&] {
                               LoudnessMeter speech(channels, rate);
                               constexpr std::size_t BLOCK = 1 << 14;
                               std::vector<float> block(BLOCK * c);
                               for (const auto& [first, last] : mask_runs(*speech_mask))
                                 for (std::size_t pos = first; pos < last; pos += BLOCK) {
                                   throw_if_cancelled();
                                   const std::size_t count = std::min(BLOCK, last - pos);
                                   source(pos, count, block.data());
                                   speech.add(block.data(), count);
                                 }
                               return speech.integrated();
                             }));
  }
  std::vector<std::future<void>> helpers;
  for (std::size_t k = 1; k < meters.size(); ++k)
    helpers.push_back(std::async(std::launch::async, within_current_job([&feed, k] { feed(k); })));
  feed(0);
  for (auto& h : helpers) h.get();

  LoudnessStats stats = figures_of(meters, c, frames, rate, hints.true_peak_dbtp ? 0.0 : true_peak.get());
  if (hints.true_peak_dbtp) stats.true_peak_dbtp = *hints.true_peak_dbtp;
  // Speech loudness: the frames under the mask, in order, through the meter
  // of the processing chain's speech measurement.
  stats.speech_lufs = speech_mask == nullptr ? NO_MEASUREMENT
                      : hints.speech_lufs    ? *hints.speech_lufs
                                             : speech_lufs.get();
  return stats;
}

LoudnessStats measure_loudness_stats(const FloatAudio& audio, const SpeechMask* speech_mask) {
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 0));
  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
    std::copy_n(audio.samples.data() + first * c, count * c, out);
  };
  return measure_loudness_stats(source, audio.frame_count(), audio.channels, audio.frame_rate, speech_mask);
}

bool source_floats_may_be_measured(const DecodedAudio& audio) { return source_floats_may_be_measured(pcm_view(audio)); }

bool source_floats_may_be_measured(const PcmView& audio) {
  if (audio.sample_width != 4 || audio.narrow != nullptr) return false;
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 1));
  const std::size_t frames = audio.frame_count();
  constexpr std::size_t BLOCK_FRAMES = std::size_t{1} << 16;  // read between releases of a mapped view's pages
  return audio.visit([&](const auto* s) {
    if (s == nullptr) return false;
    for (std::size_t f0 = 0; f0 < frames; f0 += BLOCK_FRAMES) {
      const std::size_t f1 = std::min(frames, f0 + BLOCK_FRAMES);
      const bool at_end = std::any_of(s + f0 * c, s + f1 * c, [](int32_t v) {
        return v == std::numeric_limits<int32_t>::max() || v == std::numeric_limits<int32_t>::min();
      });
      audio.release(f0, f1);
      if (at_end) return true;
    }
    return false;
  });
}

LoudnessStats measure_source_loudness_stats(const DecodedAudio& audio, const std::string& path,
                                            const SpeechMask* speech_mask) {
  return measure_source_loudness_stats(pcm_view(audio), path, speech_mask);
}

LoudnessStats measure_source_loudness_stats(const PcmView& audio, const std::string& path,
                                            const SpeechMask* speech_mask,
                                            const std::vector<std::filesystem::path>& store_directories) {
  if (!source_floats_may_be_measured(audio)) return measure_loudness_stats(audio, speech_mask);
  if (store_directories.empty()) {
    FloatAudio floats;
    decode_audio_file_float(path, floats);
    if (floats.channels != audio.channels || floats.frame_count() != audio.frame_count())
      return measure_loudness_stats(audio, speech_mask);
    return measure_loudness_stats(floats, speech_mask);
  }
  FrameStore floats(std::max(audio.channels, 1), audio.frame_rate, store_directories, audio.frame_count());
  bool same_format = true;
  decode_audio_file_float_blocks(path, [&](const FloatAudio& block, int64_t) {
    throw_if_cancelled();
    same_format = same_format && block.channels == audio.channels && block.frame_rate == audio.frame_rate &&
                  floats.frames() + block.frame_count() <= audio.frame_count();
    if (same_format) floats.append(block.samples.data(), block.frame_count());
  });
  floats.finish();
  if (!same_format || floats.frames() != audio.frame_count()) return measure_loudness_stats(audio, speech_mask);
  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) { floats.read(first, count, out); };
  return measure_loudness_stats(source, floats.frames(), floats.channels(), floats.frame_rate(), speech_mask);
}

LoudnessStats measure_file_loudness_stats(const std::string& path, const SpeechDetection* speech) {
  const DecodedAudio audio = decode_audio_file(path);
  if (speech == nullptr) return measure_source_loudness_stats(audio, path);
  const SpeechMask mask = regions_to_mask(detect_speech(*speech, audio), audio.frame_count(), audio.frame_rate);
  return measure_source_loudness_stats(audio, path, &mask);
}

// Each meter of a LoudnessStatsStream runs on a thread of its own: the
// blocks come through its queue, shared with the other meters, and go to
// its MarkedMeter, as measure_loudness_stats feeds them.
namespace {

// The true peak is measured block by block on meters of its own, each block
// by a fresh meter first fed the frames just before it, as max_true_peak
// measures its pieces (the result is one meter's over the whole).
constexpr std::size_t TRUE_PEAK_METERS = 3;
constexpr std::size_t TRUE_PEAK_HISTORY = 64;  // frames fed before a block
// A block is metered only where it may raise the largest peak read so far:
// where its true-peak envelope (true_peak.h: libebur128's interpolation
// filter, which it oversamples with below 96 kHz) reaches that peak. The
// envelope's float arithmetic is within a few millionths of the meter's
// double arithmetic on the same samples; the headroom covers that many
// times over.
constexpr int ENVELOPE_RATE_LIMIT = 96000;
constexpr double ENVELOPE_HEADROOM = 1.0 + 1e-4;

struct StreamBlock {
  std::vector<float> samples;  // the history, then the block's frames
  std::size_t history = 0;     // frames of history in front
  std::size_t frames = 0;      // the block's own frames
  std::size_t index = 0;       // blocks before it
};

}  // namespace

struct LoudnessStatsStream::State {
  static constexpr std::size_t MAX_QUEUED = 8;  // blocks a meter may lag behind

  struct Worker {
    MarkedMeter* meter = nullptr;  // a figures meter, or none: a true-peak meter
    std::size_t turn = 0;          // true peak: the blocks of index % TRUE_PEAK_METERS == turn
    double peak = 0.0;
    std::deque<std::shared_ptr<const StreamBlock>> queue;
    std::thread thread;
  };

  State(int channels, int frame_rate)
      : c(static_cast<std::size_t>(channels)),
        rate(frame_rate),
        meters(make_meters(static_cast<unsigned>(channels), frame_rate)) {}

  const std::size_t c;
  const int rate;
  const std::vector<std::unique_ptr<MarkedMeter>> meters;
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex mutex;
  std::condition_variable ready, room;
  bool ended = false, finished = false, failed = false;
  std::exception_ptr failure;
  std::size_t frames = 0;              // added in all
  std::size_t blocks = 0;              // added in all
  std::vector<float> tail;             // the last frames added, the next block's history
  std::atomic<double> read_peak{0.0};  // the largest true peak the meters have read so far

  void take_true_peak(Worker& w, const StreamBlock& block) {
    if (block.index % TRUE_PEAK_METERS != w.turn) return;
    if (rate < ENVELOPE_RATE_LIMIT) {
      FloatAudio stretch;
      stretch.frame_rate = rate;
      stretch.channels = static_cast<int>(c);
      stretch.samples = block.samples;
      const double bound = static_cast<double>(envelope_peak(stretch)) * ENVELOPE_HEADROOM;
      if (bound < read_peak.load(std::memory_order_relaxed)) return;
    }
    Ebur128Ptr st(ebur128_init(static_cast<unsigned>(c), static_cast<unsigned long>(rate), EBUR128_MODE_TRUE_PEAK));
    if (!st) throw std::runtime_error("loudness meter: cannot make a true-peak meter");
    if (block.history > 0)
      check(ebur128_add_frames_float(st.get(), block.samples.data(), block.history), "adding frames");
    check(ebur128_add_frames_float(st.get(), block.samples.data() + block.history * c, block.frames), "adding frames");
    // The peaks of this call alone, so the history's are never counted.
    for (unsigned k = 0; k < c; ++k) {
      double p = 0.0;
      check(ebur128_prev_true_peak(st.get(), k, &p), "true peak");
      w.peak = std::max(w.peak, p);
      for (double seen = read_peak.load(std::memory_order_relaxed);
           p > seen && !read_peak.compare_exchange_weak(seen, p, std::memory_order_relaxed);) {
      }
    }
  }

  void run(Worker& w) {
    try {
      for (;;) {
        std::shared_ptr<const StreamBlock> block;
        {
          std::unique_lock<std::mutex> lock(mutex);
          ready.wait(lock, [&] { return !w.queue.empty() || ended || failed; });
          if (failed) return;
          if (w.queue.empty()) break;  // ended
          block = std::move(w.queue.front());
          w.queue.pop_front();
        }
        room.notify_all();
        if (w.meter)
          w.meter->add(block->samples.data() + block->history * c, block->frames);
        else
          take_true_peak(w, *block);
      }
      if (w.meter) w.meter->end();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failed) failure = std::current_exception();
      failed = true;
      room.notify_all();
      ready.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    ready.notify_all();
    for (auto& w : workers)
      if (w->thread.joinable()) w->thread.join();
  }
};

LoudnessStatsStream::LoudnessStatsStream(int channels, int frame_rate) {
  if (channels < 1 || frame_rate <= 0)
    throw std::runtime_error("loudness meter: cannot measure " + std::to_string(channels) + " channels at " +
                             std::to_string(frame_rate) + " Hz");
  auto state = std::make_unique<State>(channels, frame_rate);
  for (const auto& meter : state->meters) {
    state->workers.push_back(std::make_unique<State::Worker>());
    state->workers.back()->meter = meter.get();
  }
  for (std::size_t k = 0; k < TRUE_PEAK_METERS; ++k) {
    state->workers.push_back(std::make_unique<State::Worker>());
    state->workers.back()->turn = k;
  }
  for (auto& w : state->workers) {
    State* st = state.get();
    State::Worker* worker = w.get();
    try {
      w->thread = std::thread([st, worker] { st->run(*worker); });
    } catch (...) {
      state->stop();
      throw;
    }
  }
  state_ = std::move(state);
}

LoudnessStatsStream::~LoudnessStatsStream() {
  if (state_) state_->stop();
}

void LoudnessStatsStream::add(const float* frames, std::size_t count) {
  State& st = *state_;
  if (st.finished) throw std::logic_error("loudness figures: frames added after the end");
  if (count == 0) return;
  auto block = std::make_shared<StreamBlock>();
  block->history = st.tail.size() / st.c;
  block->samples.reserve(st.tail.size() + count * st.c);
  block->samples.assign(st.tail.begin(), st.tail.end());
  block->samples.insert(block->samples.end(), frames, frames + count * st.c);
  block->frames = count;
  block->index = st.blocks++;
  const std::size_t keep = std::min<std::size_t>(TRUE_PEAK_HISTORY, block->history + count) * st.c;
  st.tail.assign(block->samples.end() - static_cast<std::ptrdiff_t>(keep), block->samples.end());
  {
    std::unique_lock<std::mutex> lock(st.mutex);
    st.room.wait(lock, [&] {
      if (st.failed) return true;
      for (const auto& w : st.workers)
        if (w->queue.size() >= State::MAX_QUEUED) return false;
      return true;
    });
    if (st.failed) std::rethrow_exception(st.failure);
    for (auto& w : st.workers) w->queue.push_back(block);
  }
  st.ready.notify_all();
  st.frames += count;
}

LoudnessStats LoudnessStatsStream::finish() {
  State& st = *state_;
  if (st.finished) throw std::logic_error("loudness figures: the stream was finished already");
  st.finished = true;
  st.stop();
  if (st.failed) std::rethrow_exception(st.failure);
  double true_peak = 0.0;
  for (const auto& w : st.workers)
    if (!w->meter) true_peak = std::max(true_peak, w->peak);
  return figures_of(st.meters, static_cast<unsigned>(st.c), st.frames, st.rate, true_peak);
}

std::array<std::pair<const char*, double>, 8> loudness_stats_fields(const LoudnessStats& s) {
  return {{{"integrated_lufs", s.integrated_lufs},
           {"speech_lufs", s.speech_lufs},
           {"loudness_range_lu", s.loudness_range_lu},
           {"true_peak_dbtp", s.true_peak_dbtp},
           {"sample_peak_dbfs", s.sample_peak_dbfs},
           {"max_momentary_lufs", s.max_momentary_lufs},
           {"max_short_term_lufs", s.max_short_term_lufs},
           {"duration_s", s.duration_s}}};
}

}  // namespace quorlen
