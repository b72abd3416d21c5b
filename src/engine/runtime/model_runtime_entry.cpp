// The exported table of libquorlen_models.so.
#include <cstdlib>
#include <mutex>

#include "engine/base/job_context.h"
#include "engine/base/thread_pools.h"
#include "engine/base/usable_cores.h"
#include "engine/runtime/model_runtime.h"
#include "engine/separation/isolate.h"
#include "engine/speech/speech_detector.h"

namespace {

const quorlen::ModelRuntime RUNTIME = {
    quorlen::separation::isolate_voice,
    quorlen::share_job_context,
};

// LibTorch's pool and OpenBLAS's pool each default to one thread per core;
// both busy at once they fight over the cores (a full-size separation
// forward took 18 s that way against 4 s with half each). The models split
// their large products over LibTorch's pool themselves, so OpenBLAS runs on
// the calling thread and LibTorch gets every core (unless the environment
// sets its size).
void set_thread_pools() {
  quorlen::set_blas_threads(1);
  if (std::getenv("OMP_NUM_THREADS")) return;
  quorlen::SpeechDetector::set_torch_threads(static_cast<int>(quorlen::usable_cores()));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const quorlen::ModelRuntime* quorlen_model_runtime_v3() {
  static std::once_flag once;
  std::call_once(once, set_thread_pools);
  return &RUNTIME;
}
