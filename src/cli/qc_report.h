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

struct DeliveryRule {
  std::string name;
  double target_lufs;
  double tolerance_lu;
  double max_true_peak_dbtp;
  std::optional<double> max_short_term_lufs;
};

// ebu_r128, ebu_r128_s1, atsc_a85, streaming. Throws UsageError for any
// other name.
const DeliveryRule& delivery_rule(const std::string& name);

// The rule as a batch applies it: a --target replaces the rule's loudness,
// a --ceiling its maximum true peak.
DeliveryRule effective_rule(const CliOptions& options);

struct Verdict {
  bool passed = false;
  std::vector<std::string> failures;  // one sentence per limit missed
};

// Judges the loudness of `measure` and the true peak (and the short-term
// maximum where the rule has one). A figure that could not be measured
// fails the limit it is judged by.
Verdict judge(const LoudnessFigures& figures, const DeliveryRule& rule, Measure measure);

}  // namespace quorlen::cli
