// The exported table of libquorlen_models.so.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "model_runtime.h"
#include "separation/isolate.h"
#include "speech_detector.h"
#include "usable_cores.h"

namespace {

std::shared_ptr<const quorlen::SpeechDetector> load_speech_detector(const std::string& jit_path) {
  return std::make_shared<const quorlen::SpeechDetector>(jit_path);
}

const quorlen::ModelRuntime RUNTIME = {
    load_speech_detector,
    quorlen::separation::isolate_voice,
};

// LibTorch's pool and OpenBLAS's pool each default to one thread per core;
// both busy at once they fight over the cores (a full-size separation
// forward took 18 s that way against 4 s with half each). Unless the
// environment says otherwise, each gets half of the cores.
void set_thread_pools() {
  if (std::getenv("OMP_NUM_THREADS") || std::getenv("OPENBLAS_NUM_THREADS")) return;
  const unsigned cores = quorlen::usable_cores();
  quorlen::SpeechDetector::set_torch_threads(cores > 1 ? static_cast<int>(cores / 2) : 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const quorlen::ModelRuntime* quorlen_model_runtime_v1() {
  static std::once_flag once;
  std::call_once(once, set_thread_pools);
  return &RUNTIME;
}
