// The model runtime: the part of the engine that runs LibTorch models (voice
// isolation) lives in a shared library of its own, libquorlen_models.so,
// loaded when a model first needs it. LibTorch costs about a second of
// loading and static initialisation; this way none of it is paid at start-up
// (the speech detector reads its weights and runs without LibTorch).
//
// No LibTorch header here.
#pragma once

#include <string>

#include "engine/base/job_context.h"
#include "engine/base/progress.h"

namespace quorlen {

// Entry points of the library, a table of plain functions.
struct ModelRuntime {
  // separation::isolate_voice (separation/isolate.h): the weights under
  // `models_dir`.
  std::string (*isolate_voice)(const std::string& models_dir, const std::string& input_path,
                               const std::string& output_path, const StageCallback& on_stage);
  // The library's share_job_context (job_context.h): called once on loading
  // with the process's own current_job.
  void (*share_job_context)(CurrentJobSource source) noexcept;
};

// Voice isolation through the library: reports "Загрузка модели…", refuses
// what can be refused without LibTorch (no weights under `models_dir`, an
// input of a refused kind or beyond the limits), then loads the library and
// runs its isolate_voice. Throws what those throw.
std::string run_isolation(const std::string& models_dir, const std::string& input_path, const std::string& output_path,
                          const StageCallback& on_stage);

// Loads the library once per process and returns its table. Thread-safe: a
// caller that comes while another thread loads it waits for that load. Looks
// beside the executable first, then where the build put it. Throws
// std::runtime_error naming the library and the loader's message; a later
// call tries again.
const ModelRuntime& model_runtime();

}  // namespace quorlen

// The library's one exported symbol; the number changes with the table.
extern "C" const quorlen::ModelRuntime* quorlen_model_runtime_v3();
