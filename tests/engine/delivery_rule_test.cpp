// Delivery rules, the QC verdict and the report's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/loudness/delivery_rule.h"
#include "engine/loudness/loudness_report.h"

namespace quorlen {
namespace {

// Pins what each delivery rule accepts, how a verdict names its failures and how a report turns
// into JSON. Made-up figures go through find_delivery_rule, or job_delivery_rule when the job
// brings its own target, into judge_delivery; the last test takes such figures through
// make_loudness_report and loudness_report_json. Minus infinity, NONE, stands for a figure without
// a measurement: it misses a loudness target, stays under a ceiling, yields no check when it is
// the target itself, and becomes null in JSON.
constexpr double NONE = -std::numeric_limits<double>::infinity();

// A delivered file's figures: programme loudness, speech loudness, true peak,
// maximum short-term loudness; the rest plausible.
LoudnessStats delivered(double programme, double speech, double true_peak, double short_term) {
  // The values are positional, so they must follow the field order of LoudnessStats: integrated,
  // speech, range, true peak, sample peak, momentary, short-term, duration. Swapping two would
  // still compile, since all are doubles.
  return {programme, speech, 6.5, true_peak, true_peak - 0.3, short_term + 2.0, short_term, 30.0};
}

// One set of figures and the verdict expected of it; a case can name at most one failing check, so
// the figures must break no more than one limit.
struct VerdictCase {
  const char* name;
  LoudnessStats output;
  bool passed;
  std::string failing;  // the one failing check, empty when all pass
};

void expect_verdict(const DeliveryRule& rule, const VerdictCase& c) {
  SCOPED_TRACE(c.name);
  const QcVerdict v = judge_delivery(c.output, rule);
  EXPECT_EQ(v.passed, c.passed);
  std::vector<std::string> failing;
  for (const QcCheck& check : v.checks)
    if (!check.passed) failing.push_back(check.name);
  // The whole list of failures is compared, so a second, unexpected failure breaks the case as
  // surely as a missing one.
  EXPECT_EQ(failing, c.failing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failing});
}

TEST(DeliveryRule, NamedRulesPassAndFailOnEachLimit) {
  struct RuleCases {
    const char* rule;
    std::vector<VerdictCase> cases;
  };
  // The figures sit just on either side of each limit. For ebu_r128, -22.5 passes as the edge of
  // -23 ±0.5 and -22.4 fails; a peak of -1.0 passes and -0.9 fails. Its edge case also has speech
  // at -40 and short-term at -10, which shows that this rule judges neither. Under ebu_r128_s1 a
  // short-term maximum of -18.0 passes and -17.9 fails.
  const std::vector<RuleCases> table = {
      {"ebu_r128",
       {{"on target", delivered(-23.2, -22.8, -1.2, -19.0), true, ""},
        {"edge of tolerance", delivered(-22.5, -40, -1.0, -10.0), true, ""},
        {"too quiet", delivered(-23.6, -23.0, -3.0, -20.0), false, "programme_loudness"},
        {"too loud", delivered(-22.4, -23.0, -3.0, -20.0), false, "programme_loudness"},
        {"true peak over", delivered(-23.0, -23.0, -0.9, -20.0), false, "true_peak"}}},
      {"ebu_r128_s1",
       {{"on target", delivered(-23.0, -23.0, -1.5, -18.0), true, ""},
        {"too loud", delivered(-22.0, -22.0, -1.5, -19.0), false, "programme_loudness"},
        {"true peak over", delivered(-23.0, -23.0, -0.5, -19.0), false, "true_peak"},
        {"short-term over", delivered(-23.0, -23.0, -1.5, -17.9), false, "max_short_term"}}},
      {"atsc_a85",
       {{"on target", delivered(-25.9, -25.0, -2.0, -15.0), true, ""},
        {"too quiet", delivered(-26.1, -24.0, -3.0, -20.0), false, "programme_loudness"},
        {"true peak over", delivered(-24.0, -24.0, -1.9, -20.0), false, "true_peak"}}},
      {"streaming",
       {{"on target", delivered(-16.9, -16.0, -1.0, -12.0), true, ""},
        {"too quiet", delivered(-17.1, -16.0, -1.5, -12.0), false, "programme_loudness"},
        {"true peak over", delivered(-16.0, -16.0, -0.8, -12.0), false, "true_peak"}}},
  };
  for (const RuleCases& rc : table) {
    SCOPED_TRACE(rc.rule);
    const std::optional<DeliveryRule> rule = find_delivery_rule(rc.rule);
    // Stops the test here, because the optional is dereferenced in the lines that follow.
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->name, rc.rule);
    for (const VerdictCase& c : rc.cases) expect_verdict(*rule, c);
  }
  EXPECT_EQ(delivery_rule_names(), (std::vector<std::string>{"ebu_r128", "ebu_r128_s1", "atsc_a85", "streaming"}));
  // Names match exactly: an empty name, other letter case, a trailing blank or a shortened name
  // finds no rule.
  for (const char* unknown : {"", "EBU_R128", "ebu_r128 ", "r128"}) EXPECT_FALSE(find_delivery_rule(unknown));
}

// Without a rule the job's own target is judged: on its measure, +-0.5 LU,
// with its ceiling; a peak target has only the ceiling.
TEST(DeliveryRule, JobTargetAndUnmeasurableFigures) {
  // With the speech measure only speech loudness is held to -16 ±0.5: -16.4 passes although the
  // programme is at -17.0, and -16.6 fails although the programme is exactly on target.
  const DeliveryRule speech = job_delivery_rule("lufs", -16.0, -2.0, MEASURE_SPEECH);
  expect_verdict(speech, {"speech on target", delivered(-17.0, -16.4, -2.0, -12.0), true, ""});
  expect_verdict(speech, {"speech off", delivered(-16.0, -16.6, -2.5, -12.0), false, "speech_loudness"});
  expect_verdict(speech, {"over the ceiling", delivered(-16.0, -16.0, -1.9, -12.0), false, "true_peak"});
  const DeliveryRule programme = job_delivery_rule("lufs", -23.0, -1.0, MEASURE_PROGRAMME);
  expect_verdict(programme, {"programme off", delivered(-23.6, -23.0, -2.0, -20.0), false, "programme_loudness"});
  // In peak mode the loudness figures are ignored, so -10 LUFS passes as long as the true peak is
  // no higher than -1.0.
  const DeliveryRule peak = job_delivery_rule("peak_db", -1.0, -1.0, MEASURE_SPEECH);
  expect_verdict(peak, {"peak held", delivered(-10.0, -9.0, -1.0, -5.0), true, ""});
  expect_verdict(peak, {"peak over", delivered(-10.0, -9.0, -0.9, -5.0), false, "true_peak"});

  // Silence: no loudness to meet the target with; nothing over a ceiling.
  const LoudnessStats silence{NONE, NONE, NONE, NONE, NONE, NONE, NONE, 5.0};
  // Only the loudness check fails: minus infinity lies outside -23 ±0.5, but it is below both the
  // true peak and the short-term maximum.
  expect_verdict(*find_delivery_rule("ebu_r128_s1"), {"silence", silence, false, "programme_loudness"});
  expect_verdict(peak, {"silence, peak target", silence, true, ""});

  // A job with no target of its own (voice isolation) has nothing to check.
  const DeliveryRule none = job_delivery_rule("lufs", NONE, NONE, MEASURE_PROGRAMME);
  EXPECT_TRUE(judge_delivery(silence, none).checks.empty());
  // With no checks there is nothing to fail, so even silence passes.
  EXPECT_TRUE(judge_delivery(silence, none).passed);

  const QcVerdict v = judge_delivery(delivered(-23.0, -23.0, -1.5, -19.0), *find_delivery_rule("ebu_r128_s1"));
  ASSERT_EQ(v.checks.size(), 3u);
  // The limit is display text with one decimal, and the order of the checks is fixed: loudness,
  // true peak, short-term. The unit follows the figure, dBTP for the peak and LUFS for loudness.
  EXPECT_EQ(v.checks[0].limit, "-23.0 ±0.5 LUFS");
  EXPECT_EQ(v.checks[1].limit, "≤ -1.0 dBTP");
  EXPECT_EQ(v.checks[2].limit, "≤ -18.0 LUFS");
  EXPECT_EQ(v.checks[2].value, -19.0);
}

TEST(LoudnessReport, JsonHasTheReportShapeWithNullsForNoMeasurement) {
  const LoudnessStats input{-31.2, -30.5, 12.25, -4.5, -4.8, -20.0, -24.0, 12.5};
  // Programme loudness and true peak meet ebu_r128_s1, but the short-term maximum of -17.5 is
  // above -18.0, so exactly one check fails. The two NONE figures are not judged by this rule and
  // only test the JSON form.
  const LoudnessStats output{-23.1, NONE, NONE, -1.7, -2.0, -15.0, -17.5, 12.5};
  ReportTarget target;
  target.mode = "lufs";
  target.value = -23.0;
  target.measure = MEASURE_PROGRAMME;
  target.true_peak_dbtp = -1.0;
  target.rule = "ebu_r128_s1";
  const LoudnessReport report = make_loudness_report(input, output, target, {"Во входном файле есть клиппинг"});
  const nlohmann::json j = loudness_report_json(report);

  const nlohmann::json expected_input = {{"integrated_lufs", -31.2},     {"speech_lufs", -30.5},
                                         {"loudness_range_lu", 12.25},   {"true_peak_dbtp", -4.5},
                                         {"sample_peak_dbfs", -4.8},     {"max_momentary_lufs", -20.0},
                                         {"max_short_term_lufs", -24.0}, {"duration_s", 12.5}};
  EXPECT_EQ(j.at("input"), expected_input);
  // The value itself must be null. nlohmann::json would hold an infinity as a number and write it
  // as null only when dumped, so is_null() shows that the conversion was made beforehand.
  EXPECT_TRUE(j.at("output").at("speech_lufs").is_null());
  EXPECT_TRUE(j.at("output").at("loudness_range_lu").is_null());
  EXPECT_EQ(j.at("output").at("integrated_lufs"), -23.1);
  EXPECT_EQ(j.at("target"), (nlohmann::json{{"mode", "lufs"},
                                            {"value", -23.0},
                                            {"measure", "programme"},
                                            {"true_peak_dbtp", -1.0},
                                            {"rule", "ebu_r128_s1"}}));
  EXPECT_EQ(j.at("verdict").at("passed"), false);
  const nlohmann::json& checks = j.at("verdict").at("checks");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0],
            (nlohmann::json{
                {"name", "programme_loudness"}, {"passed", true}, {"value", -23.1}, {"limit", "-23.0 ±0.5 LUFS"}}));
  EXPECT_EQ(checks[2].at("name"), "max_short_term");
  EXPECT_EQ(checks[2].at("passed"), false);
  // A braced list with a single string builds a JSON array of one element, not a plain string.
  EXPECT_EQ(j.at("warnings"), (nlohmann::json{"Во входном файле есть клиппинг"}));
  // The top level holds input, output, target, verdict and warnings and nothing else, so a new key
  // has to be added here too.
  EXPECT_EQ(j.size(), 5u);

  // Without a rule: the job's target is judged, and "rule" is null; an
  // unmeasured checked figure is null too.
  target.rule.reset();
  // The output has no speech loudness, so judging on speech gives a failed check whose value is
  // null.
  target.measure = MEASURE_SPEECH;
  const nlohmann::json own = loudness_report_json(make_loudness_report(input, output, target));
  EXPECT_TRUE(own.at("target").at("rule").is_null());
  EXPECT_EQ(own.at("verdict").at("checks")[0].at("name"), "speech_loudness");
  EXPECT_TRUE(own.at("verdict").at("checks")[0].at("value").is_null());
  EXPECT_EQ(own.at("verdict").at("passed"), false);
  // With the warnings argument left out the key is still present, as an empty array and not null.
  EXPECT_EQ(own.at("warnings"), nlohmann::json::array());

  // The rule name is looked up when the report is made, so an unknown one throws there and not on
  // assignment.
  target.rule = "loud";
  EXPECT_THROW(make_loudness_report(input, output, target), std::invalid_argument);
}

}  // namespace
}  // namespace quorlen
