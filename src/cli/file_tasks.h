// The work of one file for each command: deliver it (process), measure it
// (report) or analyse it (analyze).
//
// Thread safety: the functions may run on several threads at once with the
// same engine; each call owns the files it writes.
// Errors: a file's failure becomes its outcome (status error); Cancelled is
// the one exception that leaves these functions.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "cli/batch_plan.h"
#include "cli/cli_options.h"
#include "cli/file_outcome.h"

namespace quorlen {
class Quorlen;
class JobContext;
}  // namespace quorlen

namespace quorlen::cli {

// Thrown out of a file's work once the batch has been cancelled; the file's
// partial and intermediate files are removed by then.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

struct TaskContext {
  const Quorlen& engine;
  const CliOptions& options;
  const std::atomic<bool>& cancelled;
  // Progress of the file: the fraction done in [0, 1] and the stage text.
  // Called on the file's thread; must not throw.
  std::function<void(double fraction, const std::string& stage)> on_progress;
  // Called with the job a file's engine work runs under when it starts, and
  // with null when it ends, so that a cancellation can reach it.
  std::function<void(JobContext*)> on_job;
};

// Delivers `file.input` as `file.output_wav` (and `file.output_mp3`), then
// its report as `file.report_path`. Each is written under a hidden partial
// name in its folder and renamed into place, so a finished name is always a
// whole file. With --skip-existing, a file whose output and report already
// exist for the same input and settings is not redone (outcome.skipped).
FileOutcome process_file(const PlannedFile& file, const TaskContext& context, bool* skipped = nullptr);

// Measures `file.input` and judges it by the options' rule.
FileOutcome report_file(const PlannedFile& file, const TaskContext& context);

// The suggested settings of `file.input` and the figures they come from.
FileOutcome analyze_file(const PlannedFile& file, const TaskContext& context);

// The hidden partial name under which `final_path` is written.
std::string partial_name(const std::string& final_path);

}  // namespace quorlen::cli
