// Changing the frame rate of decoded audio with libswresample.
//
// Thread safety: reentrant (long audio is resampled in pieces on helper
// threads, joined before the call returns). Errors: AudioFileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/audio/decoded_audio.h"
#include "engine/audio/frame_store.h"

namespace quorlen {

// Resampled to `frame_rate` with libswresample; width and channels kept.
// Long audio is resampled in up to `pieces` pieces at once (0: as many as
// the machine has cores, at most 4); the result does not depend on it.
DecodedAudio resample(const DecodedAudio& audio, int frame_rate, int pieces = 0);
// The same resampler on float audio; nothing is clipped.
FloatAudio resample(const FloatAudio& audio, int frame_rate, int pieces = 0);
// The same as resample(audio, frame_rate), giving the memory of `audio`'s
// samples back to the system as it goes, so that the input and the result
// are never both held whole: pieces of about `piece_seconds` are resampled
// `at_once` at a time (0: as many as the machine has cores, at most 4), in
// order. `audio` is left without samples, also when it throws.
FloatAudio resample_consuming(FloatAudio& audio, int frame_rate, double piece_seconds = 30.0, int at_once = 0);

// The frames resample_consuming(audio, frame_rate, piece_seconds, at_once)
// gives, read from `audio` and handed to `sink` in order, a piece at a time:
// no more than the pieces resampled at once is held. Throws AudioFileError
// and what `audio` and `sink` throw.
void resample_frames(const FrameReader& audio, int frame_rate,
                     const std::function<void(const float* frames, std::size_t count)>& sink,
                     double piece_seconds = 30.0, int at_once = 0);

// The same resampler over audio that arrives in blocks (interleaved 32-bit
// samples of one width): the frames add() and finish() append, in order,
// are those resample() gives for the whole. One thread at a time.
class BlockResampler {
 public:
  BlockResampler(int channels, int from_rate, int to_rate);  // throws AudioFileError
  ~BlockResampler();
  BlockResampler(const BlockResampler&) = delete;
  BlockResampler& operator=(const BlockResampler&) = delete;
  // Resamples `frames` frames at `samples`, appending what is ready to `out`.
  void add(const int32_t* samples, std::size_t frames, std::vector<int32_t>& out);
  // The frames still held back at the end of the audio, appended to `out`.
  void finish(std::vector<int32_t>& out);

 private:
  void* swr_;  // SwrContext, owned
  int channels_;
};

}  // namespace quorlen
