// Running the pieces of one operation at once: piece 0 on the calling
// thread, the others on helper threads of their own.
#pragma once

#include <exception>
#include <future>
#include <vector>

#include "engine/base/job_context.h"

namespace quorlen {

// Calls piece(k) for k = 0 .. count - 1 at once and waits for all of them,
// also when one throws; then rethrows the first failure (piece 0's first).
// The helpers work as part of the calling thread's job (within_current_job).
// `piece` must be safe to call from several threads at once.
template <class Piece>
void run_pieces(int count, const Piece& piece) {
  std::vector<std::future<void>> running;
  for (int k = 1; k < count; ++k)
    running.push_back(std::async(std::launch::async, within_current_job([&piece, k] { piece(k); })));
  std::exception_ptr failure;
  try {
    if (count > 0) piece(0);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& r : running) {
    try {
      r.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorlen
