// Whole-file loudness figures through libebur128: one meter in every mode
// the figures need, fed the file in stretches of at most 100 ms that end on
// the 100 ms marks, so that momentary and short-term loudness are read at
// 10 Hz as EBU Tech 3341 asks of a meter's maxima.
#include "engine/loudness/loudness_stats.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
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
constexpr int READS_PER_SECOND = 10;         // momentary and short-term read every 100 ms
constexpr double MOMENTARY_SECONDS = 0.4;    // momentary window
constexpr double SHORT_TERM_SECONDS = 3.0;   // short-term window
constexpr double LRA_GATE_LUFS = -70.0;      // absolute gate of the loudness range
constexpr int MODES = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK |
                      EBUR128_MODE_M | EBUR128_MODE_S;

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
  if (audio.channels < 1 || audio.frame_rate <= 0)
    throw std::runtime_error("loudness meter: cannot measure " + std::to_string(audio.channels) + " channels at " +
                             std::to_string(audio.frame_rate) + " Hz");
  const std::size_t frames = audio.frame_count();
  if (speech_mask != nullptr && speech_mask->size() != frames)
    throw std::invalid_argument("mask of " + std::to_string(speech_mask->size()) + " entries for audio of " +
                                std::to_string(frames) + " frames");

  const auto channels = static_cast<unsigned>(audio.channels);
  const int rate = audio.frame_rate;
  Ebur128Ptr meter(ebur128_init(channels, static_cast<unsigned long>(rate), MODES));
  if (!meter)
    throw std::runtime_error("loudness meter: cannot make a meter for " + std::to_string(channels) +
                             " channels at " + std::to_string(rate) + " Hz");

  LoudnessStats stats{};
  stats.max_momentary_lufs = NO_MEASUREMENT;
  stats.max_short_term_lufs = NO_MEASUREMENT;
  const double momentary_frames = MOMENTARY_SECONDS * rate;
  const double short_term_frames = SHORT_TERM_SECONDS * rate;
  const float inv = std::ldexp(1.0f, -(8 * audio.sample_width - 1));
  std::vector<float> block;
  std::size_t done = 0;
  for (std::size_t mark = 1; done < frames; ++mark) {
    // The mark-th 100 ms boundary (the end of the audio at the latest).
    const std::size_t end = std::min(frames, mark * static_cast<std::size_t>(rate) / READS_PER_SECOND);
    if (end <= done) continue;
    const int32_t* s = audio.samples.data() + done * channels;
    block.resize((end - done) * channels);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(s[i]) * inv;
    check(ebur128_add_frames_float(meter.get(), block.data(), end - done), "adding frames");
    done = end;
    double lufs = NO_MEASUREMENT;
    if (static_cast<double>(done) >= momentary_frames) {
      check(ebur128_loudness_momentary(meter.get(), &lufs), "momentary loudness");
      stats.max_momentary_lufs = std::max(stats.max_momentary_lufs, finite_or_none(lufs));
    }
    if (static_cast<double>(done) >= short_term_frames) {
      check(ebur128_loudness_shortterm(meter.get(), &lufs), "short-term loudness");
      stats.max_short_term_lufs = std::max(stats.max_short_term_lufs, finite_or_none(lufs));
    }
  }

  check(ebur128_loudness_global(meter.get(), &stats.integrated_lufs), "integrated loudness");
  stats.integrated_lufs = finite_or_none(stats.integrated_lufs);
  // libebur128 gives 0 LU when no short-term block passes the absolute gate:
  // that is no measurement, not a range of 0.
  stats.loudness_range_lu = NO_MEASUREMENT;
  if (stats.max_short_term_lufs > LRA_GATE_LUFS) {
    check(ebur128_loudness_range(meter.get(), &stats.loudness_range_lu), "loudness range");
    if (!std::isfinite(stats.loudness_range_lu)) stats.loudness_range_lu = NO_MEASUREMENT;
  }
  double true_peak = 0.0, sample_peak = 0.0;
  for (unsigned c = 0; c < channels; ++c) {
    double peak = 0.0;
    check(ebur128_true_peak(meter.get(), c, &peak), "true peak");
    true_peak = std::max(true_peak, peak);
    check(ebur128_sample_peak(meter.get(), c, &peak), "sample peak");
    sample_peak = std::max(sample_peak, peak);
  }
  stats.true_peak_dbtp = level_db(true_peak);
  stats.sample_peak_dbfs = level_db(sample_peak);
  stats.duration_s = static_cast<double>(frames) / rate;

  // Speech loudness: the frames under the mask, in order, through the meter
  // of the processing chain's speech measurement.
  stats.speech_lufs = NO_MEASUREMENT;
  if (speech_mask != nullptr) {
    LoudnessMeter speech(audio.channels, rate);
    for_each_masked_block(audio, *speech_mask, [&](const float* f, std::size_t n) { speech.add(f, n); });
    stats.speech_lufs = speech.integrated();
  }
  return stats;
}

LoudnessStats measure_file_loudness_stats(const std::string& path, const SpeechDetection* speech) {
  const DecodedAudio audio = decode_audio_file(path);
  if (speech == nullptr) return measure_loudness_stats(audio);
  const SpeechMask mask = regions_to_mask(detect_speech(*speech, audio), audio.frame_count(), audio.frame_rate);
  return measure_loudness_stats(audio, &mask);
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
