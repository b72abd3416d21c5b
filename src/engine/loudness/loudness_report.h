// The loudness report of a delivered file: the figures of the input and of
// the delivered output, the target the job aimed at, the QC verdict against
// the delivery rule, and the job's warnings; and its JSON form.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/loudness/delivery_rule.h"
#include "engine/loudness/loudness_stats.h"

namespace quorlen {

// What the job aimed at.
struct ReportTarget {
  std::string mode = "lufs";             // "lufs" or "peak_db"
  double value = -23.0;                  // LUFS, or the peak level (dBTP) in peak mode
  std::string measure = MEASURE_SPEECH;  // MEASURE_SPEECH or MEASURE_PROGRAMME
  double true_peak_dbtp = -2.0;          // the true-peak ceiling of the delivered file
  std::optional<std::string> rule;       // a name find_delivery_rule knows; absent: the job's own target
};

struct LoudnessReport {
  LoudnessStats input{};
  LoudnessStats output{};
  ReportTarget target;
  QcVerdict verdict;
  std::vector<std::string> warnings;  // the job's warnings, in order
};

// The report of a delivery: the output judged against the target's rule, or
// against the target itself (job_delivery_rule) when it names none. Throws
// std::invalid_argument for a rule name find_delivery_rule does not know.
LoudnessReport make_loudness_report(const LoudnessStats& input, const LoudnessStats& output, const ReportTarget& target,
                                    std::vector<std::string> warnings = {});

// {"integrated_lufs", "speech_lufs", "loudness_range_lu", "true_peak_dbtp",
//  "sample_peak_dbfs", "max_momentary_lufs", "max_short_term_lufs",
//  "duration_s"}; a figure that was not measured (-inf) is null.
nlohmann::json loudness_stats_json(const LoudnessStats& stats);

// {"input": {...}, "output": {...},
//  "target": {"mode", "value", "measure", "true_peak_dbtp", "rule": name or null},
//  "verdict": {"passed", "checks": [{"name", "passed", "value": number or null, "limit"}]},
//  "warnings": [texts]}
nlohmann::json loudness_report_json(const LoudnessReport& report);

}  // namespace quorlen
