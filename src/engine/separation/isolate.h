// Voice isolation with the htdemucs separator: the model library's side of
// the engine's isolate_voice.
#pragma once

#include <string>

#include "engine/base/progress.h"

namespace quorlen::separation {

// Writes the vocal source of `input_path` to `output_path` as 24-bit PCM WAV
// at the recording's rate and level (scaled down only where it would clip),
// reporting its stages through `on_stage`. The weights are looked for in
// htdemucs/ under `models_dir` (resource_dir.h). Thread-safe: each call loads
// its own model. Throws std::runtime_error naming the folder when the
// weights are missing, and what decoding, the model and writing throw.
std::string isolate_voice(const std::string& models_dir, const std::string& input_path, const std::string& output_path,
                          const StageCallback& on_stage);

}  // namespace quorlen::separation
