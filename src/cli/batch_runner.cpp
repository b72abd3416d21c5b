// The worker pool of a batch.
#include "cli/batch_runner.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "cli/file_tasks.h"

namespace quorlen::cli {
namespace {

constexpr unsigned long long GIB = 1ull << 30;
// Peak memory of one file's work: the decoded file and one stage's copy for
// recordings up to an hour or so; voice isolation holds the separation
// model and its chunked spectra besides.
constexpr unsigned long long MEMORY_PER_FILE = 1 * GIB;
constexpr unsigned long long MEMORY_PER_ISOLATED_FILE = 4 * GIB;

}  // namespace

// 16 cores allow 16 / 2 = 8 jobs. With 6 GiB available that drops to 6, or with isolation to 6 / 4
// = 1. An amount of 0 means unknown and leaves the cores as the sole limit.
unsigned default_jobs(unsigned cores, unsigned long long available_bytes, bool isolate) {
  unsigned jobs = std::max(1u, cores / CORES_PER_FILE);
  if (available_bytes > 0) {
    const unsigned long long per_file = isolate ? MEMORY_PER_ISOLATED_FILE : MEMORY_PER_FILE;
    jobs = static_cast<unsigned>(std::min<unsigned long long>(jobs, std::max(1ull, available_bytes / per_file)));
  }
  return jobs;
}

unsigned long long available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long value = 0;
  std::string unit;
  while (meminfo >> key >> value) {
    // Reads the rest of the line, unit included, so that the next key starts on a new line. Where
    // the file cannot be opened, the loop never runs and the result is 0.
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return value * 1024ull;  // kB
  }
  return 0;
}

unsigned core_share_for(unsigned cores, unsigned jobs) { return std::max(1u, cores / std::max(1u, jobs)); }

void BatchRunner::request_cancel() {
  // The flag is set before the lock is taken. A job registered earlier is found in the map; one
  // registered later sees the flag in track_job.
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(jobs_mutex_);
  for (const auto& [index, job] : running_jobs_) job->cancel();
}

void BatchRunner::track_job(std::size_t index, JobContext* job) {
  std::lock_guard<std::mutex> lock(jobs_mutex_);
  if (job == nullptr) {
    // Taking the entry out under the lock keeps request_cancel from calling into a job that has
    // ended.
    running_jobs_.erase(index);
    return;
  }
  running_jobs_[index] = job;
  if (cancelled_.load()) job->cancel();
}

std::vector<FileOutcome> BatchRunner::run(std::size_t count, const Work& work, std::vector<bool>& finished) {
  std::vector<FileOutcome> outcomes(count);
  finished.assign(count, false);
  std::mutex finished_mutex;  // guards `finished` (vector<bool> shares words)
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (cancelled_.load()) return;
      // fetch_add gives each index to one worker, so the outcomes need no lock.
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        outcomes[i] = work(i);
      } catch (const Cancelled&) {
        return;
      }
      std::lock_guard<std::mutex> lock(finished_mutex);
      finished[i] = true;
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is one of the workers: 8 jobs and 3 files start 2 threads.
  const std::size_t n = std::min<std::size_t>(jobs_, std::max<std::size_t>(count, 1));
  for (std::size_t k = 1; k < n; ++k) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  return outcomes;
}

}  // namespace quorlen::cli
