// Decoded audio in memory: interleaved integer PCM (DecodedAudio) and float
// PCM (FloatAudio), the engine's plain values for whole recordings, and the
// error every operation of the audio-file layer throws.
//
// Thread safety: plain values. Errors: quorlen::AudioFileError, whose
// message names the file (where there is one) and the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen {

class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decoded PCM audio. Samples are interleaved frame by frame (channel 0 first)
// and held as int32 whatever the width; every value lies in the signed range
// of `sample_width` bytes (1: [-128, 127], 2: [-32768, 32767],
// 4: full int32 range).
struct DecodedAudio {
  std::vector<int32_t> samples;  // interleaved, size == frames * channels
  int frame_rate = 0;            // frames per second (Hz)
  int sample_width = 2;          // bytes per sample: 1, 2 or 4
  int channels = 1;              // channel count, >= 1

  std::size_t frame_count() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
  // Length in whole milliseconds: frames * 1000 / frame_rate, truncated.
  int64_t duration_ms() const;
};

// Float PCM audio: samples interleaved frame by frame (channel 0 first),
// full scale = magnitude 1.0, not clipped (values beyond full scale are kept).
struct FloatAudio {
  std::vector<float> samples;  // size == frames * channels
  int frame_rate = 0;          // Hz
  int channels = 1;            // >= 1

  std::size_t frame_count() const;
};

// 2^(8 width - 1): full scale of `width`-byte samples.
double width_scale(int width);
// Throws AudioFileError for a width other than 1, 2 or 4 bytes.
void check_width(int width);

}  // namespace quorlen
