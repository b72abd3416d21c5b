// Voice isolation with the htdemucs separator (the model runtime's side of
// Quorlen::isolate_voice).
#pragma once

#include <string>

#include "engine/quorlen.h"

namespace quorlen::separation {

// Writes the vocal source of `input_path` to `output_path` as 24-bit PCM WAV
// at the recording's rate, reporting its stages through `on_stage`. The
// weights are looked for under `engine.resource_dir()`. Throws on failure.
std::string isolate_voice(const Quorlen& engine, const std::string& input_path, const std::string& output_path,
                          const StageCallback& on_stage);

}  // namespace quorlen::separation
