// Delivery rules and the QC verdict on a delivered file: the loudness target
// with its tolerance, the true-peak ceiling and, for short-form material, the
// short-term loudness limit, each checked against the file's figures.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loudness/loudness_stats.h"

namespace quorlen {

// Which loudness a rule checks.
inline constexpr const char* MEASURE_PROGRAMME = "programme";  // integrated loudness of the whole file
inline constexpr const char* MEASURE_SPEECH = "speech";        // speech-gated loudness

struct DeliveryRule {
  std::string name;                           // "ebu_r128", ...; empty for a job's own target
  std::string measure = MEASURE_PROGRAMME;    // MEASURE_PROGRAMME or MEASURE_SPEECH
  std::optional<double> target_lufs;          // LUFS; absent: loudness is not checked (peak target)
  double tolerance_lu = 0.5;                  // allowed distance from the target, either way (LU)
  std::optional<double> max_true_peak_dbtp;   // ceiling (dBTP); absent: true peak is not checked
  std::optional<double> max_short_term_lufs;  // highest short-term loudness allowed (LUFS)
};

// The named rules:
//   "ebu_r128"     -23 LUFS +-0.5 LU programme, <= -1 dBTP
//   "ebu_r128_s1"  as ebu_r128, and short-term loudness <= -18 LUFS (short-form)
//   "atsc_a85"     -24 LUFS +-2 LU programme, <= -2 dBTP
//   "streaming"    -16 LUFS +-1 LU programme, <= -1 dBTP
// nullopt for any other text (letter case counts).
std::optional<DeliveryRule> find_delivery_rule(std::string_view name);

// The names find_delivery_rule knows, in the order above.
const std::vector<std::string>& delivery_rule_names();

// A job's own target as a rule: in LUFS mode `target` (LUFS) +-0.5 LU on
// `measure`, at most `ceiling_dbtp`; in peak mode (target_mode "peak_db")
// only the ceiling, which is then the peak target. A target or ceiling that
// is not finite (a job without one) is not checked. The name is empty.
DeliveryRule job_delivery_rule(const std::string& target_mode, double target, double ceiling_dbtp,
                               const std::string& measure);

// One check of a verdict.
struct QcCheck {
  std::string name;  // "programme_loudness", "speech_loudness", "true_peak", "max_short_term"
  bool passed = false;
  double value = 0.0;  // the measured figure; -inf when it was not measurable
  std::string limit;   // the rule's limit as text, e.g. "-23.0 ±0.5 LUFS", "≤ -1.0 dBTP"
};

struct QcVerdict {
  bool passed = false;          // every check passed
  std::vector<QcCheck> checks;  // loudness, true peak, short-term loudness: those the rule limits
};

// Judges the delivered file's figures against `rule`. A loudness that could
// not be measured (-inf) fails its target; a peak or short-term loudness that
// could not be measured (silence) lies below any ceiling and passes.
QcVerdict judge_delivery(const LoudnessStats& output, const DeliveryRule& rule);

}  // namespace quorlen
