// The in-memory table of background jobs.
//
// Locking contract:
//   - `JOBS_LOCK` is the only lock of the service. It guards `JOBS` and every
//     field of every JobRecord in it: nothing reads or writes them without it.
//   - It is never nested (never taken twice by one thread, never held while
//     taking another lock), and never held during engine work, file input or
//     output, or while a result answer with its bytes is built. Copy out under
//     the lock, work outside it.
//   - Hand-over of a result is one holding of the lock: the status test and
//     the removal of the record happen together, so of two simultaneous
//     fetches exactly one gets the bytes.
//   - The one wait on it (a cancel waiting for its job to end) is a
//     condition variable on the same lock, so no second lock exists.
// Every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_types.h"
#include "job_context.h"

namespace quorlen::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // in insertion order

struct JobRecord {
  std::string status = "running";         // "running", "done" or "error"
  std::string stage = "Запуск…";          // last progress text
  double started = 0.0;                   // wall clock, s since the Unix epoch
  std::optional<std::string> result;      // output bytes once done
  HeaderList headers;                     // result headers once done
  std::optional<std::string> error;       // failure text once failed
  nlohmann::json fields = nlohmann::json::object();  // extra status fields once done
  double progress = 0.0;                  // fraction done, 0 to 1, never decreasing
  double progress_time = 0.0;             // wall clock of the last rise of `progress`
  std::optional<double> eta_at_progress;  // remaining seconds estimated at progress_time
  bool cancel_requested = false;
  std::shared_ptr<JobContext> context;    // the running job's context; null once it ended
};

class JobRegistry {
 public:
  // New record ("running", "Запуск…", now); returns its id: a random
  // version-4 UUID as 32 lower-case hex digits.
  std::string _new_job();
  // Unknown ids are ignored silently by these three.
  void _set_stage(const std::string& job_id, const std::string& stage_text);
  // `fields` (a JSON object) are added to the status answer of the finished
  // job, beside the fixed keys, until its result is collected.
  void _finish_job(const std::string& job_id, std::string result_bytes, HeaderList headers,
                   nlohmann::json fields = nlohmann::json::object());
  void _fail_job(const std::string& job_id, const std::string& error_msg);
  // The job's overall progress (clamped to [0, 1]; a lower value than the
  // last one, or NaN, is ignored).
  void _set_progress(const std::string& job_id, double fraction);
  // Lets cancel() reach the running job's work; a job already asked to
  // cancel gets its context cancelled at once.
  void _attach_context(const std::string& job_id, std::shared_ptr<JobContext> context);

  // POST /api/jobs/<job_id>/cancel: cancels a running job's context and
  // waits up to `wait` for the job to end; answers 200 with its status once
  // it has, 202 with the status while it still winds down; 404 "Unknown
  // job"; 409 "Not running" for a job that has ended, 409 "Already
  // cancelled" for a second cancel.
  Response cancel_job(const std::string& job_id, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Cancels every running job and waits up to `wait` for all to end (their
  // workers remove their files). True when none is left running.
  bool cancel_all(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // GET /api/jobs/<job_id>/status and /result.
  Response job_status(const std::string& job_id);
  Response job_result(const std::string& job_id);

 private:
  // The status object of `job`; JOBS_LOCK held.
  nlohmann::json status_body(const JobRecord& job) const;

  std::mutex JOBS_LOCK;
  std::condition_variable job_ended_;     // with JOBS_LOCK: a record left "running"
  std::map<std::string, JobRecord> JOBS;  // guarded by JOBS_LOCK
};

}  // namespace quorlen::service
