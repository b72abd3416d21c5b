// The steps of the detector's network over chunks of windows, shared by the
// pass over a whole recording (speech_detector.cpp) and the pass over blocks
// (speech_stream.cpp). Private to the detector.
//
// Windows are grouped in chunks of CHUNK_WINDOWS from window 0 on, whatever
// the pass, so both give the same probabilities bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/speech/detector_weights.h"

namespace quorlen::vad::detail {

// Per-thread buffers of the front end, sized for one chunk of windows.
struct FrontEndScratch {
  std::vector<float> frames, spectrum, act_a, act_b;
};
FrontEndScratch make_scratch(const SpeechDetector::Weights& w);

// Fills dst[0, count) with samples [first, first + count) of the recording
// (mono, 16 kHz, [-1, 1) scale), zeros outside it.
using ReadSamples = std::function<void(int64_t first, int count, float* dst)>;

// Threads that prepare the front end of a batch (the calling one included);
// a batch holds CHUNKS_PER_HELPER chunks for each.
int front_end_helpers();
inline constexpr unsigned MAX_FRONT_END_HELPERS = 8;
inline constexpr int64_t CHUNKS_PER_HELPER = 2;

// Prepares the front end (spectrum, encoder, input projection of the LSTM)
// of chunks [b0, b1) of a recording of `total` windows into xg, chunk j at
// slot j - b0 (CHUNK_WINDOWS x GATES floats a slot), on scratch.size()
// threads (joined before it returns).
void prepare_batch(const SpeechDetector::Weights& w, const ReadSamples& read, int64_t b0, int64_t b1, int64_t total,
                   std::vector<float>& xg, std::vector<FrontEndScratch>& scratch);

// The recurrent part over the prepared chunks [b0, b1) in xg, the state h,
// c [HIDDEN] carried on, hs [CHUNK_WINDOWS x HIDDEN] scratch; the speech
// probability of window i is written to probs[i - probs_from].
void run_recurrent(const SpeechDetector::Weights& w, const std::vector<float>& xg, int64_t b0, int64_t b1,
                   int64_t total, std::vector<float>& h, std::vector<float>& c, std::vector<float>& hs, float* probs,
                   int64_t probs_from = 0);

}  // namespace quorlen::vad::detail
