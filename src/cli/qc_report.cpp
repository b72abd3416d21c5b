// The QC meter (libebur128) and the delivery rules.
#include "qc_report.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio_file.h"
#include "loudness.h"
#include "number_text.h"
#include "quorlen.h"
#include "sample_buffer.h"

namespace quorlen::cli {
namespace {

struct StateDeleter {
  void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};
using MeterState = std::unique_ptr<ebur128_state, StateDeleter>;

void check(int rc, const char* what) {
  if (rc != EBUR128_SUCCESS) throw std::runtime_error(std::string("loudness meter: ") + what + " failed");
}

double level_db(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -INFINITY; }

// A libebur128 figure that reads as a missing measurement.
double finite_or_inf(double v) { return std::isfinite(v) && v > -HUGE_VAL ? v : -INFINITY; }

std::string fixed1(double v) { return fixed_text(v, 1); }

}  // namespace

LoudnessFigures measure_file(const Quorlen& engine, const std::string& path) {
  const DecodedAudio audio = decode_audio_file(path);
  LoudnessFigures f;
  f.frame_rate = audio.frame_rate;
  f.channels = audio.channels;
  const std::size_t frames = audio.frame_count();
  f.duration_s = audio.frame_rate > 0 ? static_cast<double>(frames) / audio.frame_rate : 0.0;

  MeterState st(ebur128_init(static_cast<unsigned>(audio.channels), static_cast<unsigned long>(audio.frame_rate),
                             EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                 EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_M | EBUR128_MODE_S));
  if (!st) throw std::runtime_error("loudness meter: cannot be made for " + path);

  // 100 ms steps: momentary and short-term maxima are read after each.
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(audio.frame_rate) / 10);
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const float scale = std::ldexp(1.0f, -(8 * audio.sample_width - 1));
  std::vector<float> block(step * c);
  double max_m = -INFINITY, max_s = -INFINITY;
  const double m_window = 0.4, s_window = 3.0;  // s
  for (std::size_t pos = 0; pos < frames; pos += step) {
    const std::size_t n = std::min(step, frames - pos);
    for (std::size_t i = 0; i < n * c; ++i) block[i] = static_cast<float>(audio.samples[pos * c + i]) * scale;
    check(ebur128_add_frames_float(st.get(), block.data(), n), "adding frames");
    const double seen = static_cast<double>(pos + n) / audio.frame_rate;
    double v = 0.0;
    if (seen >= m_window && ebur128_loudness_momentary(st.get(), &v) == EBUR128_SUCCESS)
      max_m = std::max(max_m, finite_or_inf(v));
    if (seen >= s_window && ebur128_loudness_shortterm(st.get(), &v) == EBUR128_SUCCESS)
      max_s = std::max(max_s, finite_or_inf(v));
  }
  f.max_momentary_lufs = max_m;
  f.max_short_term_lufs = max_s;

  double v = 0.0;
  check(ebur128_loudness_global(st.get(), &v), "integrated loudness");
  f.programme_lufs = finite_or_inf(v);
  check(ebur128_loudness_range(st.get(), &v), "loudness range");
  f.loudness_range_lu = std::isfinite(v) ? v : -INFINITY;
  double tp = 0.0, sp = 0.0;
  for (unsigned ch = 0; ch < static_cast<unsigned>(audio.channels); ++ch) {
    double t = 0.0, s = 0.0;
    check(ebur128_true_peak(st.get(), ch, &t), "true peak");
    check(ebur128_sample_peak(st.get(), ch, &s), "sample peak");
    tp = std::max(tp, t);
    sp = std::max(sp, s);
  }
  f.true_peak_dbtp = level_db(tp);
  f.sample_peak_dbfs = level_db(sp);

  const std::vector<SpeechRegion> regions = engine._detect_speech(audio);
  const SpeechMask mask = Quorlen::_regions_to_mask(regions, frames, audio.frame_rate);
  LoudnessMeter speech(audio.channels, audio.frame_rate);
  for_each_masked_block(audio, mask, [&](const float* block_frames, std::size_t n) { speech.add(block_frames, n); });
  f.speech_lufs = speech.integrated();
  return f;
}

const DeliveryRule& delivery_rule(const std::string& name) {
  static const std::vector<DeliveryRule> RULES = {
      {"ebu_r128", -23.0, 0.5, -1.0, std::nullopt},
      {"ebu_r128_s1", -23.0, 0.5, -1.0, -18.0},
      {"atsc_a85", -24.0, 2.0, -2.0, std::nullopt},
      {"streaming", -16.0, 1.0, -1.0, std::nullopt},
  };
  for (const DeliveryRule& r : RULES)
    if (r.name == name) return r;
  throw UsageError("unknown rule '" + name + "'");
}

DeliveryRule effective_rule(const CliOptions& options) {
  DeliveryRule rule = delivery_rule(options.rule);
  if (options.target_lufs) rule.target_lufs = *options.target_lufs;
  if (options.chain == Chain::loudnorm) rule.target_lufs = -23.0;
  if (options.ceiling_dbtp) rule.max_true_peak_dbtp = *options.ceiling_dbtp;
  return rule;
}

Verdict judge(const LoudnessFigures& f, const DeliveryRule& rule, Measure measure) {
  Verdict v;
  const bool speech = measure == Measure::speech;
  const double loudness = speech ? f.speech_lufs : f.programme_lufs;
  const char* what = speech ? "speech loudness" : "programme loudness";
  if (!std::isfinite(loudness)) {
    v.failures.push_back(std::string(what) + " could not be measured");
  } else if (std::fabs(loudness - rule.target_lufs) > rule.tolerance_lu + 1e-9) {
    v.failures.push_back(std::string(what) + " " + fixed1(loudness) + " LUFS is outside " +
                         fixed1(rule.target_lufs) + " ±" + fixed1(rule.tolerance_lu) + " LU");
  }
  if (f.true_peak_dbtp > rule.max_true_peak_dbtp + 1e-9)
    v.failures.push_back("true peak " + fixed1(f.true_peak_dbtp) + " dBTP is above " +
                         fixed1(rule.max_true_peak_dbtp) + " dBTP");
  if (rule.max_short_term_lufs && f.max_short_term_lufs > *rule.max_short_term_lufs + 1e-9)
    v.failures.push_back("maximum short-term loudness " + fixed1(f.max_short_term_lufs) + " LUFS is above " +
                         fixed1(*rule.max_short_term_lufs) + " LUFS");
  v.passed = v.failures.empty();
  return v;
}

}  // namespace quorlen::cli
