// The exported table of libquorlen_models.so.
#include <memory>

#include "model_runtime.h"
#include "separation/isolate.h"
#include "speech_detector.h"

namespace {

std::shared_ptr<const quorlen::SpeechDetector> load_speech_detector(const std::string& jit_path) {
  return std::make_shared<const quorlen::SpeechDetector>(jit_path);
}

const quorlen::ModelRuntime RUNTIME = {
    load_speech_detector,
    quorlen::separation::isolate_voice,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quorlen::ModelRuntime* quorlen_model_runtime_v1() {
  return &RUNTIME;
}
