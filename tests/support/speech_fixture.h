// Synthesised speech recordings for the chain's tests and benchmarks:
// espeak-ng phrases separated by pauses of low noise, written as 16-bit PCM
// WAV without holding the whole recording in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlen::testing {

struct SpeechRecipe {
  int frame_rate = 48000;
  int channels = 1;
  double seconds = 8.0;        // total length
  double noise_dbfs = -58.0;   // RMS of the noise under everything
  double speech_gain_db = -8;  // gain on espeak-ng's output
  unsigned seed = 1;
};

// The phrases, in the order they are spoken.
const std::vector<std::string>& speech_phrases();

// Mono 16-bit phrases from espeak-ng at `frame_rate`, made in `dir` (and
// removed from there again).
std::vector<std::vector<int16_t>> synth_phrases(const std::string& dir, int frame_rate);

// Writes a speech recording to `path`: pause, phrase, pause, phrase, ...
// cycling through the phrases until `recipe.seconds`; pauses of 0.5-1.3 s.
// Channel k > 0 carries the speech at a slightly lower level and its own
// noise. The phrases are made in `scratch`. Returns the frame count.
std::size_t write_speech_wav(const std::string& path, const SpeechRecipe& recipe, const std::string& scratch);

}  // namespace quorlen::testing
