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
// Every member function may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_types.h"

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
  // Jobs still "running" (their workers have not ended them yet).
  std::size_t running_jobs();

  // GET /api/jobs/<job_id>/status and /result.
  Response job_status(const std::string& job_id);
  Response job_result(const std::string& job_id);

 private:
  std::mutex JOBS_LOCK;
  std::map<std::string, JobRecord> JOBS;  // guarded by JOBS_LOCK
};

}  // namespace quorlen::service
