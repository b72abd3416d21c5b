// Waiting for something another thread or process brings about.
// Header-only, standard library only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorlen::testing {

// Polls `condition` every 10 ms until it holds or `seconds` have passed;
// true when it held. For what the server does after the client has its
// answer (a result's files go once the last byte has been written), or what
// a child process does in its own time.
inline bool eventually(const std::function<bool()>& condition, double seconds = 60.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorlen::testing
