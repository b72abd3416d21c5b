// Whole-file loudness figures through libebur128, fed the file in stretches
// of at most 100 ms that end on the 100 ms marks, so that momentary and
// short-term loudness are read at 10 Hz as EBU Tech 3341 asks of a meter's
// maxima.
//
// A short-term reading sums 3 s of the meter's history, and reading it ten
// times a second is most of a meter's work. So one meter gives the
// integrated loudness, the loudness range, the sample peak and the momentary
// readings, and two more meters on helper threads, fed the same frames,
// share the short-term readings (every other mark each); the true peak and
// the speech loudness are measured on further helpers. Every meter keeps the
// same 3 s of history (each has the short-term mode), so their readings are,
// bit for bit, those of one meter in all the modes.
#include "engine/loudness/loudness_stats.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/loudness/loudness.h"
#include "engine/speech/detect.h"

namespace quorlen {

namespace {

constexpr double NO_MEASUREMENT = -std::numeric_limits<double>::infinity();
constexpr int READS_PER_SECOND = 10;        // momentary and short-term read every 100 ms
constexpr double MOMENTARY_SECONDS = 0.4;   // momentary window
constexpr double SHORT_TERM_SECONDS = 3.0;  // short-term window
constexpr double LRA_GATE_LUFS = -70.0;     // absolute gate of the loudness range
// The true peak is measured apart (max_true_peak), in pieces.
constexpr int WHOLE_MODES = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK;
constexpr int READING_MODES = EBUR128_MODE_S;  // the meters of the short-term readings
constexpr std::size_t SHORT_TERM_METERS = 2;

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

}  // namespace

LoudnessStats measure_loudness_stats(const DecodedAudio& audio, const SpeechMask* speech_mask) {
  if (audio.sample_width != 1 && audio.sample_width != 2 && audio.sample_width != 4)
    throw std::invalid_argument("unsupported sample width " + std::to_string(audio.sample_width) +
                                " (expected 1, 2 or 4 bytes)");
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 1));
  const float inv = std::ldexp(1.0f, -(8 * audio.sample_width - 1));
  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
    const int32_t* s = audio.samples.data() + first * c;
    for (std::size_t i = 0; i < count * c; ++i) out[i] = static_cast<float>(s[i]) * inv;
  };
  return measure_loudness_stats(source, audio.frame_count(), audio.channels, audio.frame_rate, speech_mask);
}

LoudnessStats measure_loudness_stats(const FrameSource& source, std::size_t frames, int channels, int frame_rate,
                                     const SpeechMask* speech_mask) {
  if (channels < 1 || frame_rate <= 0)
    throw std::runtime_error("loudness meter: cannot measure " + std::to_string(channels) + " channels at " +
                             std::to_string(frame_rate) + " Hz");
  if (speech_mask != nullptr && speech_mask->size() != frames)
    throw std::invalid_argument("mask of " + std::to_string(speech_mask->size()) + " entries for audio of " +
                                std::to_string(frames) + " frames");

  const auto c = static_cast<unsigned>(channels);
  const int rate = frame_rate;
  auto make_meter = [&](int modes) {
    Ebur128Ptr made(ebur128_init(c, static_cast<unsigned long>(rate), modes));
    if (!made)
      throw std::runtime_error("loudness meter: cannot make a meter for " + std::to_string(c) + " channels at " +
                               std::to_string(rate) + " Hz");
    return made;
  };
  Ebur128Ptr meter = make_meter(WHOLE_MODES);
  std::vector<Ebur128Ptr> short_term_meters;
  for (std::size_t k = 0; k < SHORT_TERM_METERS; ++k) short_term_meters.push_back(make_meter(READING_MODES));
  const double momentary_frames = MOMENTARY_SECONDS * rate;
  const double short_term_frames = SHORT_TERM_SECONDS * rate;
  // Feeds `to` the frames in stretches ending on the 100 ms marks, calling
  // at_mark(mark, frames so far) after each.
  auto feed_marks = [&](ebur128_state* to, const auto& at_mark) {
    std::vector<float> block;
    std::size_t done = 0;
    for (std::size_t mark = 1; done < frames; ++mark) {
      // The mark-th 100 ms boundary (the end of the audio at the latest).
      const std::size_t end = std::min(frames, mark * static_cast<std::size_t>(rate) / READS_PER_SECOND);
      if (end <= done) continue;
      block.resize((end - done) * c);
      source(done, end - done, block.data());
      check(ebur128_add_frames_float(to, block.data(), end - done), "adding frames");
      done = end;
      at_mark(mark, done);
    }
  };

  // The true peak and the speech loudness on helpers while the main meter
  // runs here (a future of std::async waits for its thread when destroyed,
  // so an early exit joins them too).
  std::future<double> true_peak =
      std::async(std::launch::async, [&] { return max_true_peak(source, frames, channels, rate); });
  std::future<double> speech_lufs;
  if (speech_mask != nullptr) {
    speech_lufs = std::async(std::launch::async, [&] {
      LoudnessMeter speech(channels, rate);
      constexpr std::size_t BLOCK = 1 << 14;
      std::vector<float> block(BLOCK * c);
      for (const auto& [first, last] : mask_runs(*speech_mask))
        for (std::size_t pos = first; pos < last; pos += BLOCK) {
          const std::size_t count = std::min(BLOCK, last - pos);
          source(pos, count, block.data());
          speech.add(block.data(), count);
        }
      return speech.integrated();
    });
  }

  // The largest short-term loudness, meter k reading it at the marks
  // k, k + SHORT_TERM_METERS, ...
  std::vector<std::future<double>> short_term_maxima;
  for (std::size_t k = 0; k < SHORT_TERM_METERS; ++k)
    short_term_maxima.push_back(std::async(std::launch::async, [&, k] {
      ebur128_state* st = short_term_meters[k].get();
      double largest = NO_MEASUREMENT;
      feed_marks(st, [&](std::size_t mark, std::size_t done) {
        if (mark % SHORT_TERM_METERS != k || static_cast<double>(done) < short_term_frames) return;
        double lufs = NO_MEASUREMENT;
        check(ebur128_loudness_shortterm(st, &lufs), "short-term loudness");
        largest = std::max(largest, finite_or_none(lufs));
      });
      return largest;
    }));

  LoudnessStats stats{};
  stats.max_momentary_lufs = NO_MEASUREMENT;
  stats.max_short_term_lufs = NO_MEASUREMENT;
  feed_marks(meter.get(), [&](std::size_t, std::size_t done) {
    if (static_cast<double>(done) < momentary_frames) return;
    double lufs = NO_MEASUREMENT;
    check(ebur128_loudness_momentary(meter.get(), &lufs), "momentary loudness");
    stats.max_momentary_lufs = std::max(stats.max_momentary_lufs, finite_or_none(lufs));
  });
  for (auto& largest : short_term_maxima)
    stats.max_short_term_lufs = std::max(stats.max_short_term_lufs, largest.get());

  check(ebur128_loudness_global(meter.get(), &stats.integrated_lufs), "integrated loudness");
  stats.integrated_lufs = finite_or_none(stats.integrated_lufs);
  // libebur128 gives 0 LU when no short-term block passes the absolute gate:
  // that is no measurement, not a range of 0.
  stats.loudness_range_lu = NO_MEASUREMENT;
  if (stats.max_short_term_lufs > LRA_GATE_LUFS) {
    check(ebur128_loudness_range(meter.get(), &stats.loudness_range_lu), "loudness range");
    if (!std::isfinite(stats.loudness_range_lu)) stats.loudness_range_lu = NO_MEASUREMENT;
  }
  double sample_peak = 0.0;
  for (unsigned k = 0; k < c; ++k) {
    double peak = 0.0;
    check(ebur128_sample_peak(meter.get(), k, &peak), "sample peak");
    sample_peak = std::max(sample_peak, peak);
  }
  stats.true_peak_dbtp = level_db(true_peak.get());
  stats.sample_peak_dbfs = level_db(sample_peak);
  stats.duration_s = static_cast<double>(frames) / rate;

  // Speech loudness: the frames under the mask, in order, through the meter
  // of the processing chain's speech measurement.
  stats.speech_lufs = speech_mask != nullptr ? speech_lufs.get() : NO_MEASUREMENT;
  return stats;
}

LoudnessStats measure_loudness_stats(const FloatAudio& audio, const SpeechMask* speech_mask) {
  const std::size_t c = static_cast<std::size_t>(std::max(audio.channels, 0));
  const FrameSource source = [&](std::size_t first, std::size_t count, float* out) {
    std::copy_n(audio.samples.data() + first * c, count * c, out);
  };
  return measure_loudness_stats(source, audio.frame_count(), audio.channels, audio.frame_rate, speech_mask);
}

bool source_floats_may_be_measured(const DecodedAudio& audio) {
  return audio.sample_width == 4 && std::any_of(audio.samples.begin(), audio.samples.end(), [](int32_t v) {
           return v == std::numeric_limits<int32_t>::max() || v == std::numeric_limits<int32_t>::min();
         });
}

LoudnessStats measure_source_loudness_stats(const DecodedAudio& audio, const std::string& path,
                                            const SpeechMask* speech_mask) {
  if (!source_floats_may_be_measured(audio)) return measure_loudness_stats(audio, speech_mask);
  FloatAudio floats;
  decode_audio_file_float(path, floats);
  if (floats.channels != audio.channels || floats.frame_count() != audio.frame_count())
    return measure_loudness_stats(audio, speech_mask);
  return measure_loudness_stats(floats, speech_mask);
}

LoudnessStats measure_file_loudness_stats(const std::string& path, const SpeechDetection* speech) {
  const DecodedAudio audio = decode_audio_file(path);
  if (speech == nullptr) return measure_source_loudness_stats(audio, path);
  const SpeechMask mask = regions_to_mask(detect_speech(*speech, audio), audio.frame_count(), audio.frame_rate);
  return measure_source_loudness_stats(audio, path, &mask);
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
