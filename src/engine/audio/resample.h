// Changing the frame rate of decoded audio with libswresample.
//
// Thread safety: reentrant (long audio is resampled in pieces on helper
// threads, joined before the call returns). Errors: AudioFileError.
#pragma once

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// Resampled to `frame_rate` with libswresample; width and channels kept.
// Long audio is resampled in up to `pieces` pieces at once (0: as many as
// the machine has cores, at most 4); the result does not depend on it.
DecodedAudio resample(const DecodedAudio& audio, int frame_rate, int pieces = 0);
// The same resampler on float audio; nothing is clipped.
FloatAudio resample(const FloatAudio& audio, int frame_rate, int pieces = 0);

}  // namespace quorlen
