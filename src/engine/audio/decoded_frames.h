// The samples of one decoded libav frame appended to interleaved buffers, at
// the width the audio-file layer gives a decoder's sample format. Private to
// engine/audio.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/libav.h"

namespace quorlen::libav {

// Output width in bytes for a decoder sample format: 1 for unsigned 8-bit,
// 2 for 16-bit, 4 for everything else (decode.h).
int width_for_format(AVSampleFormat fmt);

// Appends the samples of one decoded frame, interleaved, as floats with full
// scale 1.0: integers divided by 2^(bits - 1), floating-point values kept
// as they are (beyond full scale too). Throws AudioFileError for samples
// that are not finite.
void append_frame_float(const AVFrame& frame, int channels, std::vector<float>& out);

// Appends the samples of one decoded frame, interleaved, at `width` bytes
// (24-bit and floating-point sources scaled to the full int32 range), as
// int32 or, for a width of 1 or 2 bytes only, as int16 (the same values).
// Throws as append_frame_float.
void append_frame(const AVFrame& frame, int channels, int width, std::vector<int32_t>& out);
void append_frame(const AVFrame& frame, int channels, int width, std::vector<int16_t>& out);

}  // namespace quorlen::libav
