// The QC meter and the delivery rules.
#include "qc_report.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "audio_file.h"
#include "loudness_stats.h"
#include "number_text.h"
#include "quorlen.h"
#include "sample_buffer.h"

namespace quorlen::cli {
namespace {

constexpr double LOUDNORM_TARGET_LUFS = -23.0;  // the two-pass chain's fixed target

std::string fixed1(double v) { return fixed_text(v, 1); }

}  // namespace

LoudnessFigures measure_file(const Quorlen& engine, const std::string& path) {
  const DecodedAudio audio = decode_audio_file(path);
  const SpeechMask mask = Quorlen::_regions_to_mask(engine._detect_speech(audio), audio.frame_count(), audio.frame_rate);
  const LoudnessStats s = measure_loudness_stats(audio, &mask);
  LoudnessFigures f;
  f.programme_lufs = s.integrated_lufs;
  f.speech_lufs = s.speech_lufs;
  f.loudness_range_lu = s.loudness_range_lu;
  f.true_peak_dbtp = s.true_peak_dbtp;
  f.max_momentary_lufs = s.max_momentary_lufs;
  f.max_short_term_lufs = s.max_short_term_lufs;
  f.sample_peak_dbfs = s.sample_peak_dbfs;
  f.duration_s = s.duration_s;
  f.frame_rate = audio.frame_rate;
  f.channels = audio.channels;
  return f;
}

const DeliveryRule& delivery_rule(const std::string& name) {
  static const std::vector<DeliveryRule> RULES = {
      {"ebu_r128", -23.0, 0.5, -1.0, std::nullopt, Measure::programme},
      {"ebu_r128_s1", -23.0, 0.5, -1.0, -18.0, Measure::programme},
      {"atsc_a85", -24.0, 2.0, -2.0, std::nullopt, Measure::programme},
      {"streaming", -16.0, 1.0, -1.0, std::nullopt, Measure::speech},
  };
  for (const DeliveryRule& r : RULES)
    if (r.name == name) return r;
  throw UsageError("unknown rule '" + name + "'");
}

DeliveryRule effective_rule(const CliOptions& options) {
  DeliveryRule rule = delivery_rule(options.rule);
  if (options.target_lufs) rule.target_lufs = *options.target_lufs;
  if (options.measure) rule.measure = *options.measure;
  if (options.ceiling_dbtp) rule.max_true_peak_dbtp = *options.ceiling_dbtp;
  if (options.chain == Chain::loudnorm) {
    rule.target_lufs = LOUDNORM_TARGET_LUFS;
    rule.measure = Measure::programme;
  }
  if (options.peak_db) {
    rule.target_lufs.reset();
    rule.max_true_peak_dbtp = std::min(rule.max_true_peak_dbtp, *options.peak_db);
  }
  return rule;
}

Verdict judge(const LoudnessFigures& f, const DeliveryRule& rule) {
  Verdict v;
  const bool speech = rule.measure == Measure::speech;
  const double loudness = speech ? f.speech_lufs : f.programme_lufs;
  const char* what = speech ? "speech loudness" : "programme loudness";
  if (!rule.target_lufs) {
    // a peak delivery: loudness is reported, not judged
  } else if (!std::isfinite(loudness)) {
    v.failures.push_back(std::string(what) + " could not be measured");
  } else if (std::fabs(loudness - *rule.target_lufs) > rule.tolerance_lu + 1e-9) {
    v.failures.push_back(std::string(what) + " " + fixed1(loudness) + " LUFS is outside " +
                         fixed1(*rule.target_lufs) + " ±" + fixed1(rule.tolerance_lu) + " LU");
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
