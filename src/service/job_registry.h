// The in-memory table of background jobs. A finished job's output stays on
// disk, in the job's private directory, until it has been sent whole or has
// expired; the table holds only its path and size.
//
// Locking contract:
//   - `JOBS_LOCK` is the only lock of the service. It guards `JOBS` and every
//     field of every JobRecord in it, and the sweeper's settings: nothing
//     reads or writes them without it.
//   - It is never nested (never taken twice by one thread, never held while
//     taking another lock), and never held during engine work, file input or
//     output (opening a result, sending it, removing a directory), or while
//     a result answer is built. Copy out under the lock, work outside it: a
//     record that leaves the table gives its directory to the caller, who
//     removes it after releasing the lock.
//   - A result leaves the table only once it has been sent whole: a fetch
//     copies its path out, opens the file outside the lock and streams it;
//     when its last byte has been written it removes the record (if it is
//     still there) and the directory. An interrupted fetch changes nothing.
//     Fetches that overlap each send the whole result from their own open
//     descriptor, which keeps the bytes readable after the first of them
//     has removed the file; a fetch after that answers 404 "Unknown job", as
//     does one that comes after the result expired.
//   - The waits on it (a cancel waiting for its job to end, the sweeper
//     waiting for the next expiry) are condition variables on the same lock,
//     so no second lock exists.
// Every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/job_context.h"
#include "service/http_types.h"
#include "service/temp_file.h"

namespace quorlen::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // in insertion order

// How long a finished job's result waits to be collected before it is
// removed with its directory.
constexpr std::chrono::minutes RESULT_LIFETIME{30};

// A finished job's output file and the private directory it lies in; the
// directory goes, with everything in it, when this is destroyed.
struct ResultFile {
  TempDir dir;
  std::string path;         // the output, inside `dir`
  std::uintmax_t size = 0;  // its length, bytes
};

struct JobRecord {
  std::string status = "running";                    // "running", "done" or "error"
  std::string stage = "Запуск…";                     // last progress text
  double started = 0.0;                              // wall clock, s since the Unix epoch
  std::optional<ResultFile> result;                  // the output on disk once done
  std::chrono::steady_clock::time_point finished;    // when it became "done"
  HeaderList headers;                                // result headers once done
  std::optional<std::string> error;                  // failure text once failed
  nlohmann::json fields = nlohmann::json::object();  // extra status fields once done
  double progress = 0.0;                             // fraction done, 0 to 1, never decreasing
  double progress_time = 0.0;                        // wall clock of the last rise of `progress`
  std::optional<double> eta_at_progress;             // remaining seconds estimated at progress_time
  bool cancel_requested = false;
  std::shared_ptr<JobContext> context;  // the running job's context; null once it ended
};

class JobRegistry {
 public:
  // Starts the sweeper thread, which removes results that were not
  // collected within the result lifetime; the destructor stops it.
  JobRegistry();
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // How long a finished result is kept uncollected (RESULT_LIFETIME unless
  // changed); applies to results already waiting as well.
  void set_result_lifetime(std::chrono::milliseconds lifetime);

  // New record ("running", "Запуск…", now); returns its id: a random
  // version-4 UUID as 32 lower-case hex digits.
  std::string _new_job();
  // Unknown ids are ignored silently by these three.
  void _set_stage(const std::string& job_id, const std::string& stage_text);
  // `result` (its directory included) is owned by the record from here on;
  // for an unknown id it is removed at once. `fields` (a JSON object) are
  // added to the status answer of the finished job, beside the fixed keys,
  // until its result is collected or expires.
  void _finish_job(const std::string& job_id, ResultFile result, HeaderList headers,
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

  // GET /api/jobs/<job_id>/status and /result. The result answer streams
  // the file (FileBody); the record goes once the answer has been sent
  // whole (see the locking contract).
  Response job_status(const std::string& job_id);
  Response job_result(const std::string& job_id);

 private:
  // The status object of `job`; JOBS_LOCK held.
  nlohmann::json status_body(const JobRecord& job) const;
  // A result answer has been sent whole: the record goes with its files.
  void result_sent(const std::string& job_id);
  void sweep_expired_results();

  std::mutex JOBS_LOCK;
  std::condition_variable job_ended_;     // with JOBS_LOCK: a record left "running"
  std::condition_variable sweep_wake_;    // with JOBS_LOCK: a new result, a new lifetime, or stopping
  std::map<std::string, JobRecord> JOBS;  // guarded by JOBS_LOCK
  std::chrono::milliseconds result_lifetime_ = RESULT_LIFETIME;  // guarded by JOBS_LOCK
  bool stopping_ = false;                                        // guarded by JOBS_LOCK
  std::thread sweeper_;                                          // last: starts once everything above exists
};

}  // namespace quorlen::service
