// The model runtime: the parts of the engine that run LibTorch models (the
// speech detector's network and voice isolation) live in a shared library of
// their own, libquorlen_models.so, loaded when the first engine is built.
// LibTorch costs about a second and a half of loading and static
// initialisation; this way none of it is paid before the window shows.
//
// No LibTorch header here.
#pragma once

#include <memory>
#include <string>

#include "engine/base/job_context.h"
#include "engine/quorlen.h"

namespace quorlen {

class SpeechDetector;

// Entry points of the library, a table of plain functions.
struct ModelRuntime {
  // Reads the speech model's weights (see SpeechDetector). Throws
  // std::runtime_error naming the file and the reason.
  std::shared_ptr<const SpeechDetector> (*load_speech_detector)(const std::string& jit_path);
  // Quorlen::isolate_voice for `engine`.
  std::string (*isolate_voice)(const Quorlen& engine, const std::string& input_path,
                               const std::string& output_path, const StageCallback& on_stage);
  // The library's share_job_context (job_context.h): called once on loading
  // with the process's own current_job.
  void (*share_job_context)(CurrentJobSource source) noexcept;
};

// Loads the library once per process (thread-safe) and returns its table.
// Looks beside the executable first, then where the build put it. Throws
// std::runtime_error naming the library and the loader's message.
const ModelRuntime& model_runtime();

}  // namespace quorlen

// The library's one exported symbol.
extern "C" const quorlen::ModelRuntime* quorlen_model_runtime_v1();
