#include "engine/base/job_context.h"

#include <cmath>

namespace quorlen {
namespace {

thread_local JobContext* t_current = nullptr;
std::atomic<CurrentJobSource> g_source{nullptr};

}  // namespace

OperationCancelled::OperationCancelled() : std::runtime_error("Отменено") {}

JobScope::JobScope(JobContext& context) : previous_(t_current) { t_current = &context; }
JobScope::~JobScope() { t_current = previous_; }

JobContext* current_job() noexcept {
  if (CurrentJobSource source = g_source.load(std::memory_order_acquire)) return source();
  return t_current;
}

void throw_if_cancelled() {
  if (const JobContext* job = current_job(); job && job->cancelled()) throw OperationCancelled();
}

void report_progress(double fraction) {
  const JobContext* job = current_job();
  if (!job || std::isnan(fraction)) return;
  job->progress(std::fmin(1.0, std::fmax(0.0, fraction)));
}

void share_job_context(CurrentJobSource source) noexcept {
  // Where the library's engine symbols resolve to the process's own (an
  // executable that exports them), both copies are one already.
  if (source == &current_job) return;
  g_source.store(source, std::memory_order_release);
}

}  // namespace quorlen
