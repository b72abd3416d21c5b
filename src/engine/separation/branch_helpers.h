// Spare threads that take on one branch of a forward while its own thread
// runs the other.
//
// The separator's two branches (spectrogram and waveform) run their encoder
// layers, each transformer layer and their decoder layers independently of
// each other. When fewer segments run at once than there are threads, the
// threads left over can each run one branch of some forward: the operations
// are the same and each runs on one thread as before, so the numbers do not
// change, only the thread an operation runs on.
//
// No LibTorch header here.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlen::separation {

class BranchHelpers {
 public:
  // `threads` helper threads (0: none; every pair then runs in turn on the
  // caller), each with `threads_each` intra-op threads.
  BranchHelpers(int threads, int threads_each);
  ~BranchHelpers();
  BranchHelpers(const BranchHelpers&) = delete;
  BranchHelpers& operator=(const BranchHelpers&) = delete;

  // Runs `side` and `main` and returns when both have ended: `side` on a
  // helper if one takes it up while `main` runs here, else here after
  // `main`. The first error of the two is rethrown (`side` is not begun
  // after `main` failed). Thread-safe.
  void run_beside(const std::function<void()>& side, const std::function<void()>& main);

 private:
  struct Task;
  void serve(int threads_each);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorlen::separation
