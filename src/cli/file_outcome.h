// What one file of a batch came to, and its JSON form (the --json line, the
// per-file report beside a delivered file, and an entry of a batch report).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/qc_report.h"

namespace quorlen::cli {

enum class FileStatus {
  passed,  // delivered (or measured) and within its rule
  failed,  // delivered (or measured) but outside its rule
  error,   // could not be processed
};

// The suggested settings of `analyze`, with the figures they come from.
struct AnalysisFigures {
  double speech_lufs = 0.0;
  double noise_lufs = 0.0;
  double speech_peak_dbfs = 0.0;
  double nr_amount = 0.0;
  double comp_amount = 0.0;
  double eq_amount = 0.0;
};

struct FileOutcome {
  std::string input;
  FileStatus status = FileStatus::error;
  std::string error;                  // status error: the reason
  std::string rule;                   // the rule judged by ("" for analyze)
  std::optional<QcVerdict> verdict;   // process, report: the engine's verdict on `figures`
  std::vector<std::string> failures;  // the failed checks of `verdict` as sentences
  // process
  std::string output;                   // the delivered WAV
  std::string output_mp3;               // with --mp3
  std::optional<double> measured_lufs;  // the chain's speech loudness of the input
  std::optional<double> gain_db;
  std::vector<std::string> warnings;    // the chain's notes to the user
  std::optional<MeterReading> figures;  // process: of the output; report: of the input
  std::optional<AnalysisFigures> analysis;
  nlohmann::json settings;  // process: what the file was delivered with
};

const char* status_text(FileStatus status);

// The figures are written in the engine's form (loudness_stats_json) with
// the file's frame rate and channels, the verdict as the engine's report
// writes it; figures that could not be measured (-inf) are written as null
// and read back as -inf.
nlohmann::json to_json(const FileOutcome& outcome);
// Throws std::runtime_error for JSON that is not an outcome.
FileOutcome outcome_from_json(const nlohmann::json& j);

// The worst status of a batch as the exit status: 0 all passed, 1 some
// failed its rule, 2 some could not be processed.
int exit_status_of(const std::vector<FileOutcome>& outcomes);

}  // namespace quorlen::cli
