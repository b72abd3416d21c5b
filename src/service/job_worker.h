// Running a background job: a detached worker thread per job, which owns the
// job's temporary files and ends the job exactly once.
#pragma once

#include <functional>
#include <string>

#include "engine/base/progress.h"
#include "service/job_registry.h"
#include "service/temp_file.h"

namespace quorlen::service {

// What a job's work gives besides its output file: the headers to send with
// the result, and extra fields (a JSON object) for the finished job's status.
struct JobOutcome {
  HeaderList headers;
  nlohmann::json fields = nlohmann::json::object();
};

// The work of one job: writes the result at `output_path` and returns its
// outcome; `on_stage` reports progress into the job.
using JobWork = std::function<JobOutcome(const std::string& input_path, const std::string& output_path,
                                         const StageCallback& on_stage)>;

// `input_path` with its final ".wav" replaced by `ending` (or `ending`
// appended when it has none). Only the ending is replaced, so a ".wav" in the
// directory part can never move the output to another folder.
std::string output_path_beside(const std::string& input_path, const std::string& ending);

// Creates a job and runs `work` for it on a new detached thread, which takes
// ownership of `input` and of the private directory `dir` it lies in; the
// output is made in that directory. The thread runs under the job's
// JobContext: a cancelled job stops at its next stage report or
// child-process poll and fails with "Отменено"; stage texts and ffmpeg's
// progress feed the job's `progress`. The worker removes the input and
// finishes the job with the output, which stays in the directory: the
// registry owns both from then on (see ResultFile). On any error it prints
// "❌ {failure_phrase}: {message}", removes the directory with everything the
// work left in it and fails the job with the message. Returns the job id. If
// the thread cannot be started, the job is failed with the system's error
// and that error is rethrown. `jobs` must outlive the worker.
std::string start_job(JobRegistry& jobs, TempDir dir, TempFile input, const std::string& output_ending,
                      const std::string& failure_phrase, JobWork work);

}  // namespace quorlen::service
