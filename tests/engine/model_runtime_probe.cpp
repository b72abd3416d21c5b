// Loads the model runtime the way an engine does and says how it went:
// "loaded" on standard output and status 0, or the error on standard error
// and status 1. The runtime's loading tests run copies of this program from
// directories of their own.
#include <cstdio>
#include <exception>

#include "engine/runtime/model_runtime.h"

int main() {
  try {
    quorlen::model_runtime();
    std::puts("loaded");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
