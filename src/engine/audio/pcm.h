// Whole-buffer operations on decoded PCM: building it from raw bytes, one
// channel, cutting and joining in milliseconds, the sample peak.
//
// Thread safety: pure functions. Errors: AudioFileError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// Builds audio from raw little-endian interleaved integer samples of
// `sample_width` bytes. Throws AudioFileError if the byte count does not fit.
DecodedAudio audio_from_raw(const std::string& raw_le_bytes, int frame_rate, int sample_width, int channels);

// One channel: the mean of the channels of each frame (truncated toward zero
// in integer arithmetic). A mono input is returned unchanged.
DecodedAudio to_mono(const DecodedAudio& audio);

// Frames from `start_ms` up to, not including, `end_ms`. A position p maps to
// frame p * frame_rate / 1000 (truncated), clamped to [0, frame_count].
DecodedAudio slice_ms(const DecodedAudio& audio, int64_t start_ms, int64_t end_ms);

// Concatenation of pieces of one format (rate, width, channels). An empty
// list gives empty audio. Throws AudioFileError when the formats differ.
DecodedAudio concat(const std::vector<DecodedAudio>& pieces);

// Sample peak in dBFS relative to 2^(8*width-1); -inf for digital silence or
// no samples.
double peak_dbfs(const DecodedAudio& audio);

}  // namespace quorlen
