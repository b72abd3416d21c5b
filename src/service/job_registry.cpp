/*
 * Carries background jobs from creation to collection. A job enters the table as "running", takes
 * stage and progress reports, and ends through _finish_job or _fail_job, which wake any cancel
 * waiting for it. A finished result is then removed either by result_sent, once an answer has
 * streamed it whole, or by the sweeper thread at its deadline, so code that drops the lock must
 * look the id up again. Elapsed and remaining times use the wall clock, while expiry uses the
 * steady clock and is unaffected when the system time is changed.
 */
#include "service/job_registry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "service/app_token.h"

namespace quorlen::service {
namespace {

constexpr double MIN_PROGRESS_FOR_ETA = 0.02;  // fraction done before a remaining time is guessed
constexpr double MIN_SECONDS_FOR_ETA = 1.0;    // seconds run before a remaining time is guessed

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Random version-4 UUID from the OS's random source, as 32 lower-case hex
// digits without hyphens.
std::string new_job_id() {
  std::uint8_t bytes[16];
  secure_random_bytes(bytes, sizeof bytes);
  // Keeps the low four bits and forces the high four: 0xFF becomes 0x4F, so the 13th hex digit is
  // always 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, and the 17th hex digit is one of 8, 9, a
  // or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t b : bytes) {
    id += HEX[b >> 4];
    id += HEX[b & 0x0F];
  }
  return id;
}

}  // namespace

JobRegistry::JobRegistry() : sweeper_([this] { sweep_expired_results(); }) {}

JobRegistry::~JobRegistry() {
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    // Set under the lock so that the sweeper cannot test the flag, miss the notification and then
    // wait with nobody left to wake it.
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  sweeper_.join();
}

void JobRegistry::set_result_lifetime(std::chrono::milliseconds lifetime) {
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    result_lifetime_ = lifetime;
  }
  // The sweeper may be asleep until a deadline worked out from the old lifetime; waking it makes
  // it compute the deadlines again.
  sweep_wake_.notify_all();
}

void JobRegistry::sweep_expired_results() {
  std::unique_lock<std::mutex> lock(JOBS_LOCK);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<ResultFile> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = JOBS.begin(); it != JOBS.end();) {
      // Running and failed jobs hold no result, so they have no deadline and the sweep passes over
      // them.
      if (!it->second.result) {
        ++it;
        continue;
      }
      const auto deadline = it->second.finished + result_lifetime_;
      if (deadline <= now) {
        // Moved out before the erase, because destroying the record with its result inside would
        // remove the directory under the lock.
        expired.push_back(std::move(*it->second.result));
        it = JOBS.erase(it);
      } else {
        if (!next || deadline < *next) next = deadline;
        ++it;
      }
    }
    if (!expired.empty()) {
      // The directories go outside the lock.
      lock.unlock();
      expired.clear();
      lock.lock();
      // While the lock was free, a job may have finished, the lifetime changed or stopping_ been
      // set, and those notifications found nobody waiting. Scanning again instead of sleeping
      // picks them up, and `next` is worked out afresh.
      continue;
    }
    // No predicate is needed: a spurious wake-up only costs one more scan.
    if (next)
      sweep_wake_.wait_until(lock, *next);
    else
      sweep_wake_.wait(lock);
  }
}

std::string JobRegistry::_new_job() {
  std::string id = new_job_id();
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  JobRecord record;
  record.started = wall_clock_seconds();
  JOBS[id] = std::move(record);
  return id;
}

void JobRegistry::_set_stage(const std::string& job_id, const std::string& stage_text) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it != JOBS.end()) it->second.stage = stage_text;
}

void JobRegistry::_finish_job(const std::string& job_id, ResultFile result, HeaderList headers, nlohmann::json fields) {
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return;  // `result` and its directory go after the lock is released
    JobRecord& job = it->second;
    // The status and the result change in one locked stretch, so job_result can dereference the
    // result of a "done" job without testing it.
    job.status = "done";
    job.result = std::move(result);
    job.finished = std::chrono::steady_clock::now();
    job.headers = std::move(headers);
    job.fields = std::move(fields);
    job.progress = 1.0;
    job.context.reset();
    // Notified under the lock: a waiter that sees the job ended may destroy
    // the registry at once, and the condition variables with it.
    job_ended_.notify_all();
    // With no result waiting, the sweeper sleeps without a time limit and has to be told of this
    // new deadline.
    sweep_wake_.notify_all();
  }
}

void JobRegistry::_fail_job(const std::string& job_id, const std::string& error_msg) {
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return;
    it->second.status = "error";
    it->second.error = error_msg;
    it->second.context.reset();
    job_ended_.notify_all();  // under the lock, as in _finish_job
  }
}

void JobRegistry::_set_progress(const std::string& job_id, double fraction) {
  const double now = wall_clock_seconds();
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end() || it->second.status != "running") return;
  JobRecord& job = it->second;
  // Must come before the clamp: std::min(1.0, NaN) yields 1.0, which would show the job as
  // complete.
  if (std::isnan(fraction)) return;
  fraction = std::min(1.0, fraction);
  // Progress starts at 0, so this also drops negative fractions and needs no lower clamp.
  if (!(fraction > job.progress)) return;
  job.progress = fraction;
  job.progress_time = now;
  // The rest at the pace so far; too early a guess is no guess.
  const double spent = now - job.started;
  // For example, 30 s spent to reach 0.25 gives 30 * 0.75 / 0.25 = 90 s remaining.
  if (fraction >= MIN_PROGRESS_FOR_ETA && spent >= MIN_SECONDS_FOR_ETA)
    job.eta_at_progress = spent * (1.0 - fraction) / fraction;
}

void JobRegistry::_attach_context(const std::string& job_id, std::shared_ptr<JobContext> context) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end() || it->second.status != "running") return;
  // A cancel that came before the context was attached could only set the flag; it is passed on
  // here. Both sides hold the lock, so the request cannot fall between them.
  if (it->second.cancel_requested) context->cancel();  // a flag, no lock of its own
  it->second.context = std::move(context);
}

nlohmann::json JobRegistry::status_body(const JobRecord& job) const {
  // The estimate counts down between reports: 90 s estimated at the last rise reads 70 s when
  // asked 20 s later, and stops at 0. It is null for a failed job or while there is no estimate.
  const double now = wall_clock_seconds();
  nlohmann::json eta = nullptr;
  if (job.status == "done")
    eta = 0.0;
  else if (job.status == "running" && job.eta_at_progress)
    eta = std::max(0.0, *job.eta_at_progress - (now - job.progress_time));
  nlohmann::json body = {
      {"status", job.status},         {"stage", job.stage},
      {"elapsed", now - job.started}, {"error", job.error ? nlohmann::json(*job.error) : nlohmann::json(nullptr)},
      {"progress", job.progress},     {"eta_s", eta},
  };
  // The fixed keys win: an extra field named "status", say, is left out.
  if (job.status == "done")
    for (const auto& [key, value] : job.fields.items())
      if (!body.contains(key)) body[key] = value;
  return body;
}

Response JobRegistry::job_status(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end()) return Response::error(404, "Unknown job");
  return Response::json(200, status_body(it->second));
}

Response JobRegistry::cancel_job(const std::string& job_id, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(JOBS_LOCK);
  auto it = JOBS.find(job_id);
  if (it == JOBS.end()) return Response::error(404, "Unknown job");
  JobRecord& job = it->second;
  if (job.status != "running") return Response::error(409, "Not running");
  if (job.cancel_requested) return Response::error(409, "Already cancelled");
  job.cancel_requested = true;
  // This only asks the work to stop; the record stays "running" until the worker ends the job.
  if (job.context) job.context->cancel();
  const auto still_running = [&] {
    auto found = JOBS.find(job_id);
    return found != JOBS.end() && found->second.status == "running";
  };
  // The wait releases the lock, so the record may be erased meanwhile. `it` and `job` must not be
  // used after this point, which is why the predicate and the code below search by id.
  job_ended_.wait_for(lock, wait, [&] { return !still_running(); });
  auto found = JOBS.find(job_id);
  if (found == JOBS.end()) return Response::error(404, "Unknown job");
  // A job that completed despite the request also answers 200, with status "done".
  return Response::json(still_running() ? 202 : 200, status_body(found->second));
}

bool JobRegistry::cancel_all(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(JOBS_LOCK);
  for (auto& [id, job] : JOBS) {
    if (job.status != "running") continue;
    job.cancel_requested = true;
    if (job.context) job.context->cancel();
  }
  const auto none_running = [&] {
    return std::none_of(JOBS.begin(), JOBS.end(), [](const auto& entry) { return entry.second.status == "running"; });
  };
  // True at once when nothing is running, an empty table included.
  return job_ended_.wait_for(lock, wait, none_running);
}

Response JobRegistry::job_result(const std::string& job_id) {
  std::string path;
  std::uintmax_t size = 0;
  HeaderList headers;
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return Response::error(404, "Unknown job");
    JobRecord& job = it->second;
    if (job.status == "running") return Response::error(409, "Still running");
    if (job.status == "error") return Response::error(500, job.error.value_or(""));
    path = job.result->path;
    size = job.result->size;
    // Copied, not moved, since an interrupted or overlapping fetch needs the same headers again.
    headers = job.headers;
  }
  return guarded("Error while sending a job's result", [&] {
    OpenFile file;
    try {
      file = OpenFile::open_for_reading(path);
    } catch (const std::system_error& e) {
      // Sent whole to another fetch, or expired, since the look-up.
      if (e.code() == std::errc::no_such_file_or_directory) return Response::error(404, "Unknown job");
      throw;
    }
    Response answer;
    answer.content_type = "audio/wav";
    answer.headers = std::move(headers);
    // The callback runs after this function has returned, so it holds its own copy of the id; the
    // registry must outlive the answer.
    answer.file_body = FileBody{std::move(file), size, [this, job_id] { result_sent(job_id); }};
    return answer;
  });
}

void JobRegistry::result_sent(const std::string& job_id) {
  // Declared outside the locked block so that its destructor removes the directory after the lock
  // is released.
  std::optional<ResultFile> sent;
  {
    std::lock_guard<std::mutex> lock(JOBS_LOCK);
    auto it = JOBS.find(job_id);
    if (it == JOBS.end()) return;  // an overlapping fetch finished first, or the result expired
    sent = std::move(it->second.result);
    JOBS.erase(it);
  }
}

}  // namespace quorlen::service
