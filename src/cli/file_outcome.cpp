// JSON form of a file's outcome.
#include "cli/file_outcome.h"

#include <cmath>
#include <stdexcept>

#include "engine/loudness/loudness_report.h"

namespace quorlen::cli {
namespace {

using nlohmann::json;

// JSON has no infinity or NaN, so such a figure is written as null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// The counterpart of number(): null comes back as minus infinity, the level of silence. NaN and
// plus infinity were written as null too, so they also return as minus infinity. A missing key
// throws, which outcome_from_json reports.
double read_number(const json& j, const char* key) {
  const json& v = j.at(key);
  return v.is_null() ? -INFINITY : v.get<double>();
}

// The two format fields go into the same flat object as the loudness figures. figures_from reads
// the names that loudness_stats_json writes, so a key renamed there has to be renamed in the
// reader.
json figures_json(const MeterReading& f) {
  json j = loudness_stats_json(f.stats);
  j["frame_rate"] = f.frame_rate;
  j["channels"] = f.channels;
  return j;
}

MeterReading figures_from(const json& j) {
  MeterReading f;
  LoudnessStats& s = f.stats;
  s.integrated_lufs = read_number(j, "integrated_lufs");
  s.speech_lufs = read_number(j, "speech_lufs");
  s.loudness_range_lu = read_number(j, "loudness_range_lu");
  s.true_peak_dbtp = read_number(j, "true_peak_dbtp");
  s.sample_peak_dbfs = read_number(j, "sample_peak_dbfs");
  s.max_momentary_lufs = read_number(j, "max_momentary_lufs");
  s.max_short_term_lufs = read_number(j, "max_short_term_lufs");
  // The duration, the rate and the channels have to be real numbers; a null here throws, unlike in
  // the loudness figures above.
  s.duration_s = j.at("duration_s").get<double>();
  f.frame_rate = j.at("frame_rate").get<int>();
  f.channels = j.at("channels").get<int>();
  return f;
}

json verdict_json(const QcVerdict& v) {
  json checks = json::array();
  // The limit is stored as text, while the value goes through number() because a silent file can
  // measure minus infinity. The list is written even when it has no checks, since verdict_from
  // requires the key.
  for (const QcCheck& c : v.checks)
    checks.push_back({{"name", c.name}, {"passed", c.passed}, {"value", number(c.value)}, {"limit", c.limit}});
  return {{"passed", v.passed}, {"checks", checks}};
}

QcVerdict verdict_from(const json& j) {
  QcVerdict v;
  v.passed = j.at("passed").get<bool>();
  for (const json& c : j.at("checks"))
    v.checks.push_back({c.at("name").get<std::string>(), c.at("passed").get<bool>(), read_number(c, "value"),
                        c.at("limit").get<std::string>()});
  return v;
}

// The three levels may be null, but the amounts are written directly and analysis_from refuses
// null for them.
json analysis_json(const AnalysisFigures& a) {
  return {{"speech_lufs", number(a.speech_lufs)},
          {"noise_lufs", number(a.noise_lufs)},
          {"speech_peak_dbfs", number(a.speech_peak_dbfs)},
          {"nr_amount", a.nr_amount},
          {"comp_amount", a.comp_amount},
          {"eq_amount", a.eq_amount}};
}

AnalysisFigures analysis_from(const json& j) {
  AnalysisFigures a;
  a.speech_lufs = read_number(j, "speech_lufs");
  a.noise_lufs = read_number(j, "noise_lufs");
  a.speech_peak_dbfs = read_number(j, "speech_peak_dbfs");
  a.nr_amount = j.at("nr_amount").get<double>();
  a.comp_amount = j.at("comp_amount").get<double>();
  a.eq_amount = j.at("eq_amount").get<double>();
  return a;
}

}  // namespace

// outcome_from_json compares with these same words, so a new status needs an entry in both. The
// last return covers a value outside the enum, which the compiler cannot rule out.
const char* status_text(FileStatus status) {
  switch (status) {
    case FileStatus::passed:
      return "passed";
    case FileStatus::failed:
      return "failed";
    case FileStatus::error:
      return "error";
  }
  return "error";
}

// Fields that hold nothing are left out instead of written empty, and outcome_from_json gives them
// back as empty or unset. The input and the status are always present.
json to_json(const FileOutcome& o) {
  json j = {{"input", o.input}, {"status", status_text(o.status)}};
  if (!o.error.empty()) j["error"] = o.error;
  if (!o.rule.empty()) j["rule"] = o.rule;
  if (o.verdict) j["verdict"] = verdict_json(*o.verdict);
  // Written even when empty: a file that passed its rule shows an empty list, while a file without
  // a rule or with an error has no such key.
  if (o.status != FileStatus::error && !o.rule.empty()) j["failures"] = o.failures;
  if (!o.output.empty()) j["output"] = o.output;
  if (!o.output_mp3.empty()) j["output_mp3"] = o.output_mp3;
  if (o.measured_lufs) j["measured_lufs"] = number(*o.measured_lufs);
  if (o.gain_db) j["gain_db"] = *o.gain_db;
  if (!o.warnings.empty()) j["warnings"] = o.warnings;
  if (o.figures) j["report"] = figures_json(*o.figures);
  if (o.analysis) j["analysis"] = analysis_json(*o.analysis);
  if (!o.settings.is_null()) j["settings"] = o.settings;
  return j;
}

// Reads what to_json writes. A missing required key or a value of the wrong type surfaces as a
// json::exception and leaves as a runtime_error, so callers have one type to catch. The
// unknown-status error is already of that type and passes the handler unchanged.
FileOutcome outcome_from_json(const json& j) {
  try {
    FileOutcome o;
    o.input = j.at("input").get<std::string>();
    const std::string status = j.at("status").get<std::string>();
    if (status == "passed")
      o.status = FileStatus::passed;
    else if (status == "failed")
      o.status = FileStatus::failed;
    else if (status == "error")
      o.status = FileStatus::error;
    else
      throw std::runtime_error("unknown status '" + status + "'");
    // value() gives the default for a missing key. The optional fields ask contains() first, both
    // to stay unset when absent and because operator[] on a const object must not be used with a
    // missing key.
    o.error = j.value("error", "");
    o.rule = j.value("rule", "");
    if (j.contains("verdict")) o.verdict = verdict_from(j["verdict"]);
    if (j.contains("failures")) o.failures = j["failures"].get<std::vector<std::string>>();
    o.output = j.value("output", "");
    o.output_mp3 = j.value("output_mp3", "");
    if (j.contains("measured_lufs")) o.measured_lufs = read_number(j, "measured_lufs");
    if (j.contains("gain_db")) o.gain_db = j["gain_db"].get<double>();
    if (j.contains("warnings")) o.warnings = j["warnings"].get<std::vector<std::string>>();
    if (j.contains("report")) o.figures = figures_from(j["report"]);
    if (j.contains("analysis")) o.analysis = analysis_from(j["analysis"]);
    if (j.contains("settings")) o.settings = j["settings"];
    return o;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("not a file report: ") + e.what());
  }
}

// The worst outcome decides, wherever it stands in the list: failed, error, failed gives 2,
// because a failure raises the status only from 0. An empty list gives 0.
int exit_status_of(const std::vector<FileOutcome>& outcomes) {
  int status = 0;
  for (const FileOutcome& o : outcomes) {
    if (o.status == FileStatus::error)
      status = 2;
    else if (o.status == FileStatus::failed && status == 0)
      status = 1;
  }
  return status;
}

}  // namespace quorlen::cli
