/*
 * Combines input and output figures, target and warnings into one report, and renders it as JSON.
 * The rule is settled first, from the name in the target or else from the target's own values, and
 * the verdict follows from it. Figures that are not finite become null on the way to JSON, which
 * has no number for infinity.
 */
#include "engine/loudness/loudness_report.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorlen {

namespace {

// A figure, or null for no measurement.
nlohmann::json figure(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

LoudnessReport make_loudness_report(const LoudnessStats& input, const LoudnessStats& output, const ReportTarget& target,
                                    std::vector<std::string> warnings) {
  DeliveryRule rule;
  if (target.rule) {
    std::optional<DeliveryRule> named = find_delivery_rule(*target.rule);
    if (!named) throw std::invalid_argument("unknown delivery rule '" + *target.rule + "'");
    rule = std::move(*named);
  } else {
    // Reached when no rule is named; with a named rule, the target's own value, measure and
    // ceiling are still recorded but do not affect the verdict.
    rule = job_delivery_rule(target.mode, target.value, target.true_peak_dbtp, target.measure);
  }
  LoudnessReport report;
  report.input = input;
  report.output = output;
  report.target = target;
  report.verdict = judge_delivery(output, rule);
  report.warnings = std::move(warnings);
  return report;
}

nlohmann::json loudness_stats_json(const LoudnessStats& stats) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : loudness_stats_fields(stats)) out[name] = figure(value);
  return out;
}

nlohmann::json loudness_report_json(const LoudnessReport& report) {
  // Made an array explicitly so that a verdict without checks gives [] and not null. A check can
  // be passed with a null value: a true peak of -inf lies below its ceiling.
  nlohmann::json checks = nlohmann::json::array();
  for (const QcCheck& check : report.verdict.checks)
    checks.push_back(
        {{"name", check.name}, {"passed", check.passed}, {"value", figure(check.value)}, {"limit", check.limit}});
  const ReportTarget& t = report.target;
  return {
      {"input", loudness_stats_json(report.input)},
      {"output", loudness_stats_json(report.output)},
      {"target",
       {{"mode", t.mode},
        {"value", figure(t.value)},
        {"measure", t.measure},
        {"true_peak_dbtp", figure(t.true_peak_dbtp)},
        {"rule", t.rule ? nlohmann::json(*t.rule) : nlohmann::json()}}},
      {"verdict", {{"passed", report.verdict.passed}, {"checks", std::move(checks)}}},
      {"warnings", report.warnings},
  };
}

}  // namespace quorlen
