/*
 * Turns a loudness target into a set of optional limits and tests measured figures against them. A
 * rule comes either from a fixed table, looked up by name, or from a job's own numbers; both end
 * up in the same structure, so judging does not care about the origin. An absent limit produces no
 * check at all, and the verdict is the conjunction of the checks that were made.
 */
#include "engine/loudness/delivery_rule.h"

#include <cmath>

#include "engine/base/number_text.h"

namespace quorlen {

namespace {

DeliveryRule programme_rule(const char* name, double target_lufs, double tolerance_lu, double max_true_peak_dbtp,
                            std::optional<double> max_short_term_lufs = std::nullopt) {
  DeliveryRule rule;
  rule.name = name;
  rule.measure = MEASURE_PROGRAMME;
  rule.target_lufs = target_lufs;
  rule.tolerance_lu = tolerance_lu;
  rule.max_true_peak_dbtp = max_true_peak_dbtp;
  rule.max_short_term_lufs = max_short_term_lufs;
  return rule;
}

const std::vector<DeliveryRule>& named_rules() {
  // Built once, on first use. The order here is also the order in which the rule names are listed.
  static const std::vector<DeliveryRule> rules = {
      programme_rule("ebu_r128", -23.0, 0.5, -1.0),
      programme_rule("ebu_r128_s1", -23.0, 0.5, -1.0, -18.0),
      programme_rule("atsc_a85", -24.0, 2.0, -2.0),
      programme_rule("streaming", -16.0, 1.0, -1.0),
  };
  return rules;
}

// At most `limit`; a figure that was not measured lies below any limit.
QcCheck ceiling_check(const char* name, double value, double limit, const char* unit) {
  // Equality passes, and so does -inf, since it is not greater than the limit. A limit of -1 is
  // shown as "≤ -1.0 dBTP".
  return {name, !(value > limit), value, "≤ " + float_repr(limit) + " " + unit};
}

}  // namespace

std::optional<DeliveryRule> find_delivery_rule(std::string_view name) {
  for (const DeliveryRule& rule : named_rules())
    if (rule.name == name) return rule;
  return std::nullopt;
}

const std::vector<std::string>& delivery_rule_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const DeliveryRule& rule : named_rules()) out.push_back(rule.name);
    return out;
  }();
  return names;
}

DeliveryRule job_delivery_rule(const std::string& target_mode, double target, double ceiling_dbtp,
                               const std::string& measure) {
  DeliveryRule rule;
  rule.measure = measure;
  if (std::isfinite(ceiling_dbtp)) rule.max_true_peak_dbtp = ceiling_dbtp;
  // In peak mode the target is a peak level, not LUFS, so it must not become a loudness target;
  // the rule then holds the ceiling alone.
  if (target_mode != "peak_db" && std::isfinite(target)) rule.target_lufs = target;
  return rule;
}

QcVerdict judge_delivery(const LoudnessStats& output, const DeliveryRule& rule) {
  QcVerdict verdict;
  if (rule.target_lufs) {
    const bool speech = rule.measure == MEASURE_SPEECH;
    const double value = speech ? output.speech_lufs : output.integrated_lufs;
    const double target = *rule.target_lufs;
    // The edges count as inside: for -23 ±0.5, a reading of -23.5 is 0.5 away and passes, while
    // -23.6 fails. Unlike the ceilings, an unmeasured -inf fails here.
    verdict.checks.push_back({speech ? "speech_loudness" : "programme_loudness",
                              std::isfinite(value) && std::fabs(value - target) <= rule.tolerance_lu, value,
                              float_repr(target) + " ±" + float_repr(rule.tolerance_lu) + " LUFS"});
  }
  if (rule.max_true_peak_dbtp)
    verdict.checks.push_back(ceiling_check("true_peak", output.true_peak_dbtp, *rule.max_true_peak_dbtp, "dBTP"));
  if (rule.max_short_term_lufs)
    verdict.checks.push_back(
        ceiling_check("max_short_term", output.max_short_term_lufs, *rule.max_short_term_lufs, "LUFS"));
  // Starts true because a verdict is false by default; a rule without limits therefore passes with
  // an empty list of checks.
  verdict.passed = true;
  for (const QcCheck& check : verdict.checks) verdict.passed = verdict.passed && check.passed;
  return verdict;
}

}  // namespace quorlen
