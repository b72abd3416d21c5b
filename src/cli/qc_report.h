// Loudness QC of a file: what a broadcast meter reads from it, and the
// verdict of a delivery rule on those figures.
//
// Units: loudness in LUFS, loudness range in LU, true peak in dBTP, sample
// peak in dBFS, durations in seconds. -inf is "no measurement" (silence, or
// less audio than the measurement needs).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli_options.h"

namespace quorlen {
class Quorlen;
}

namespace quorlen::cli {

struct LoudnessFigures {
  double programme_lufs = 0.0;       // integrated, BS.1770 gating, whole file
  double speech_lufs = 0.0;          // integrated over the detected speech only
  double loudness_range_lu = 0.0;    // EBU Tech 3342
  double true_peak_dbtp = 0.0;       // largest over the channels
  double max_momentary_lufs = 0.0;   // 400 ms window
  double max_short_term_lufs = 0.0;  // 3 s window
  double sample_peak_dbfs = 0.0;
  double duration_s = 0.0;
  int frame_rate = 0;
  int channels = 0;
};

// Decodes `path` and measures it (measure_loudness_stats); speech detection
// uses `engine`'s model. Throws what decoding, detection and the meter throw.
LoudnessFigures measure_file(const Quorlen& engine, const std::string& path);

// A rule names what a delivery aims at and what QC checks: the loudness
// of `measure` within `tolerance_lu` of `target_lufs` (not checked without
// a target: a peak delivery), the true peak at most `max_true_peak_dbtp`
// (also the ceiling the chain delivers at), and for short-form material the
// short-term maximum.
struct DeliveryRule {
  std::string name;
  std::optional<double> target_lufs;
  double tolerance_lu;
  double max_true_peak_dbtp;
  std::optional<double> max_short_term_lufs;
  Measure measure;
};

// ebu_r128, ebu_r128_s1 (programme loudness, -1 dBTP), atsc_a85 (programme,
// -2 dBTP), streaming (speech, -1 dBTP). Throws UsageError for any other
// name.
const DeliveryRule& delivery_rule(const std::string& name);

// The rule as a batch applies it: --target, --measure and --ceiling replace
// the rule's own; a --peak delivery checks the true peak only (at most the
// peak target); the loudnorm chain delivers -23 LUFS programme loudness.
DeliveryRule effective_rule(const CliOptions& options);

struct Verdict {
  bool passed = false;
  std::vector<std::string> failures;  // one sentence per limit missed
};

// Judges the loudness of the rule's measure (when it has a target), the true
// peak and the short-term maximum (where the rule has one). A loudness that
// could not be measured fails its target.
Verdict judge(const LoudnessFigures& figures, const DeliveryRule& rule);

}  // namespace quorlen::cli
