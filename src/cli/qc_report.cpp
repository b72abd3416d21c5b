// The QC meter and the rule a batch applies.
#include "cli/qc_report.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/audio/decode.h"
#include "engine/audio/sample_buffer.h"
#include "engine/base/number_text.h"
#include "engine/quorlen.h"

namespace quorlen::cli {
namespace {

constexpr double LOUDNORM_TARGET_LUFS = -23.0;  // the two-pass chain's fixed target

// Both pointers are borrowed, not owned: they point at string literals or, for a name not in the
// table, into the caller's string.
struct CheckWords {
  const char* what;
  const char* unit;
};

// How a check of the engine's verdict is put to the user.
CheckWords check_words(const std::string& name) {
  static const std::map<std::string, CheckWords> WORDS = {
      {"programme_loudness", {"programme loudness", "LUFS"}},
      {"speech_loudness", {"speech loudness", "LUFS"}},
      {"true_peak", {"true peak", "dBTP"}},
      {"max_short_term", {"maximum short-term loudness", "LUFS"}},
  };
  const auto it = WORDS.find(name);
  // The fallback uses `name` itself as the wording, so the returned words are valid only as long
  // as that string is.
  return it == WORDS.end() ? CheckWords{name.c_str(), ""} : it->second;
}

// The name is left out of the comparison. Two optional figures match when both are empty or both
// hold the same value.
bool same_figures(const DeliveryRule& a, const DeliveryRule& b) {
  return a.measure == b.measure && a.target_lufs == b.target_lufs && a.tolerance_lu == b.tolerance_lu &&
         a.max_true_peak_dbtp == b.max_true_peak_dbtp && a.max_short_term_lufs == b.max_short_term_lufs;
}

}  // namespace

MeterReading measure_file(const Quorlen& engine, const std::string& path) {
  const DecodedAudio audio = decode_audio_file(path);
  // Detection and the meter work on the same decode, so the mask has one entry per frame of the
  // audio that is measured.
  const SpeechMask mask =
      Quorlen::_regions_to_mask(engine._detect_speech(audio), audio.frame_count(), audio.frame_rate);
  MeterReading reading;
  reading.stats = measure_source_loudness_stats(audio, path, &mask);
  reading.frame_rate = audio.frame_rate;
  reading.channels = audio.channels;
  return reading;
}

const char* measure_name(Measure measure) { return measure == Measure::speech ? MEASURE_SPEECH : MEASURE_PROGRAMME; }

DeliveryRule effective_rule(const CliOptions& options) {
  const std::optional<DeliveryRule> named = find_delivery_rule(options.rule);
  if (!named) throw UsageError("unknown rule '" + options.rule + "'");
  DeliveryRule rule = *named;
  // The order sets the precedence: single options replace the rule's figures first, then the
  // chain, then the peak delivery. With a target of -16 and the loudnorm chain, the target ends at
  // -23.
  if (options.target_lufs) rule.target_lufs = *options.target_lufs;
  if (options.measure) rule.measure = measure_name(*options.measure);
  if (options.ceiling_dbtp) rule.max_true_peak_dbtp = *options.ceiling_dbtp;
  if (options.chain == Chain::loudnorm) {
    rule.target_lufs = LOUDNORM_TARGET_LUFS;
    rule.measure = MEASURE_PROGRAMME;
  }
  if (options.peak_db) {
    rule.target_lufs.reset();
    // The stricter of the two ceilings wins: -1 in the rule and a peak of -3 give -3, while a peak
    // of 0 leaves -1. A rule without a ceiling takes the peak value.
    rule.max_true_peak_dbtp = std::min(rule.max_true_peak_dbtp.value_or(*options.peak_db), *options.peak_db);
  }
  return rule;
}

std::optional<std::string> unchanged_rule(const CliOptions& options) {
  const std::optional<DeliveryRule> named = find_delivery_rule(options.rule);
  // The figures decide, not the presence of options: a --target equal to the rule's own target
  // still counts as unchanged.
  if (!named || !same_figures(*named, effective_rule(options))) return std::nullopt;
  return named->name;
}

std::vector<std::string> failure_texts(const QcVerdict& verdict) {
  std::vector<std::string> out;
  for (const QcCheck& check : verdict.checks) {
    if (check.passed) continue;
    const CheckWords words = check_words(check.name);
    // An infinite or NaN figure has no useful decimal text, so it is put in words, without a unit.
    const std::string value =
        std::isfinite(check.value) ? fixed_text(check.value, 1) + " " + words.unit : std::string("not measurable");
    out.push_back(std::string(words.what) + " " + value + " (limit " + check.limit + ")");
  }
  return out;
}

}  // namespace quorlen::cli
