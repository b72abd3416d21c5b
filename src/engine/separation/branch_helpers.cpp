#include "engine/separation/branch_helpers.h"

#include <atomic>

#include "engine/base/libtorch.h"
#include "engine/base/thread_pools.h"

namespace quorlen::separation {

struct BranchHelpers::Task {
  const std::function<void()>* run = nullptr;
  std::atomic<bool> claimed{false};  // by a helper or by the caller, once
  bool done = false;                 // under the mutex
  std::exception_ptr error;
};

BranchHelpers::BranchHelpers(int threads, int threads_each) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, threads_each] { serve(threads_each); });
}

BranchHelpers::~BranchHelpers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BranchHelpers::serve(int threads_each) {
  at::get_num_threads();  // LibTorch's per-thread pool set-up, before ours
  set_openmp_threads_of_this_thread(threads_each);
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (task->claimed.exchange(true)) continue;  // its caller runs it
    try {
      c10::InferenceMode guard;
      (*task->run)();
    } catch (...) {
      task->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      task->done = true;
    }
    changed_.notify_all();
  }
}

void BranchHelpers::run_beside(const std::function<void()>& side, const std::function<void()>& main) {
  if (threads_.empty()) {
    main();
    side();
    return;
  }
  auto task = std::make_shared<Task>();
  task->run = &side;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(task);
  }
  changed_.notify_one();
  std::exception_ptr error;
  try {
    main();
  } catch (...) {
    error = std::current_exception();
  }
  if (!task->claimed.exchange(true)) {
    // No helper took it up: it is run here, and a helper that comes to it
    // later only drops it.
    if (!error) side();
  } else {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return task->done; });
    if (!error) error = task->error;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace quorlen::separation
