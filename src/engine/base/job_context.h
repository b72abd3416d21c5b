// The job a thread is working for: whether it has been cancelled, and where
// the progress of its current stage goes.
//
// A job's worker thread installs the job's JobContext for itself with a
// JobScope; engine code on that thread asks throw_if_cancelled() at its
// checkpoints (every stage report, and while run_process waits for a child)
// and feeds report_progress() with the fraction of the current stage done.
// On a thread without a context both are no-ops, so the engine runs the same
// outside jobs.
#pragma once

#include <atomic>
#include <stdexcept>
#include <utility>

#include "engine/base/progress.h"

namespace quorlen {

// Thrown at a checkpoint of a cancelled job; its message is "Отменено".
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled();
};

// Shared between the thread that runs a job and the threads that control it.
// cancel() and cancelled() may be called from any thread; the progress sink
// is fixed at construction and called on whichever thread reports.
class JobContext {
 public:
  using ProgressSink = quorlen::ProgressSink;

  explicit JobContext(ProgressSink on_progress = {}) : on_progress_(std::move(on_progress)) {}
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  void progress(double fraction) const {
    if (on_progress_) on_progress_(fraction);
  }

 private:
  std::atomic<bool> cancelled_{false};
  const ProgressSink on_progress_;
};

// Installs `context` as the current thread's job for the scope's lifetime
// (restoring the previous one after). The context must outlive the scope.
class JobScope {
 public:
  explicit JobScope(JobContext& context);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  JobContext* previous_;
};

// The current thread's job, or null.
JobContext* current_job() noexcept;
// Throws OperationCancelled when the current thread's job has been cancelled.
void throw_if_cancelled();
// Passes `fraction` (clamped to [0, 1]; NaN ignored) of the current stage to
// the current job's sink; nothing without a job.
void report_progress(double fraction);

// `work` made to run as part of the calling thread's job on whichever
// thread calls it: its checkpoints see the job's cancellation. Without a job
// it runs as it is. The job must outlive every call.
template <class Work>
auto within_current_job(Work work) {
  return [job = current_job(), work = std::move(work)](auto&&... args) mutable {
    if (job == nullptr) return work(std::forward<decltype(args)>(args)...);
    JobScope scope(*job);
    return work(std::forward<decltype(args)>(args)...);
  };
}

// A copy of the engine linked into a shared library (the model runtime) has
// a thread-local slot of its own: pointing it at the process's current_job
// makes both copies see the same jobs.
using CurrentJobSource = JobContext* (*)() noexcept;
void share_job_context(CurrentJobSource source) noexcept;

}  // namespace quorlen
