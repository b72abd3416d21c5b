// Runs the files of a batch on a pool of worker threads.
//
// Each worker takes the next file in list order and runs it to the end;
// outcomes are kept in list order whatever finishes first. Cancellation
// (request_cancel, usually from SIGINT) lets no new file start, ends the
// running ones at their next stage, and ends the ffmpeg children they wait
// for, so that a stop takes a moment, not a file's length.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "cli/file_outcome.h"
#include "engine/base/job_context.h"

namespace quorlen::cli {

// The default --jobs: as many files at once as the cores allow (each file's
// work keeps about CORES_PER_FILE busy: the chain's thread and its helper or
// ffmpeg child) and the available memory allows (MEMORY_PER_FILE, more with
// voice isolation); at least one.
inline constexpr unsigned CORES_PER_FILE = 2;
unsigned default_jobs(unsigned cores, unsigned long long available_bytes, bool isolate);

// Bytes of memory available to new work (MemAvailable), 0 when unknown.
unsigned long long available_memory_bytes();

// The cores each of `jobs` concurrent files may use: cores / jobs, at
// least one.
unsigned core_share_for(unsigned cores, unsigned jobs);

class BatchRunner {
 public:
  // work(i) runs file i on a worker thread and returns its outcome; it may
  // throw Cancelled (file_tasks.h) once cancelled() is true.
  using Work = std::function<FileOutcome(std::size_t index)>;

  explicit BatchRunner(unsigned jobs) : jobs_(jobs < 1 ? 1 : jobs) {}

  // Runs files 0..count-1 and returns the outcomes of the files that
  // finished, in index order (all of them unless cancelled); `finished[i]`
  // tells which. Blocks until every worker has stopped.
  std::vector<FileOutcome> run(std::size_t count, const Work& work, std::vector<bool>& finished);

  // Cancels the batch and the engine jobs of the running files. Thread
  // safe; not for a signal handler.
  void request_cancel();
  const std::atomic<bool>& cancelled() const { return cancelled_; }

  // A running file's engine job (file_tasks.h TaskContext::on_job): `job`
  // while it runs, null once it has ended. A job that starts after the
  // cancellation is cancelled at once.
  void track_job(std::size_t index, JobContext* job);

 private:
  unsigned jobs_;
  std::atomic<bool> cancelled_{false};
  std::mutex jobs_mutex_;  // guards running_jobs_
  std::map<std::size_t, JobContext*> running_jobs_;
};

}  // namespace quorlen::cli
