// The one WAV writer of the engine: standard RIFF/WAVE files of integer or
// float PCM, written frame by frame with the header stated up front, or
// whole from decoded audio or from float audio as 24-bit PCM.
//
// Thread safety: reentrant; a WavWriter belongs to one thread. Errors:
// AudioFileError naming the path; no partial file is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decoded_audio.h"

namespace quorlen {

// Writes standard PCM WAV (format tag 1; the extensible format with the
// default channel mask for more than two channels, see WavWriter) at the
// audio's rate, width and channel count. Throws AudioFileError naming the path on failure.
void write_wav(const DecodedAudio& audio, const std::string& path);

// Sample encodings a WavWriter writes.
enum class WavEncoding {
  pcm8,     // unsigned 8-bit (values given in [-128, 127])
  pcm16,    // values in [-32768, 32767]
  pcm24,    // values in [-8388608, 8388607]
  pcm32,    // full int32 range
  float32,  // IEEE float (format tag 3), full scale 1.0
};

// One RIFF chunk written between "fmt " and "data" (for example a
// Broadcast WAV "bext" chunk): a four-character id and the chunk's bytes.
// An odd size is padded with one zero byte.
struct WavChunk {
  std::string id;
  std::string bytes;
};

// The header of a WAV file of `frames` frames, up to and including the data
// chunk's size: what WavWriter writes before the samples, for streams that
// are not files (`name` is for the messages). Throws AudioFileError as
// WavWriter does.
std::string wav_header(WavEncoding encoding, int channels, int frame_rate, std::size_t frames,
                       const std::vector<WavChunk>& chunks_before_data, const std::string& name);

// Writes a WAV file frame by frame with a header for `frames` frames stated
// up front (the data chunk last, without a pad byte). One or two channels
// get the plain format tag (1, or 3 for float); more get
// WAVE_FORMAT_EXTENSIBLE with FFmpeg's default layout for the count as the
// channel mask (5.1 for six), so that readers know the loudspeakers. Exactly `frames` frames must be written before
// finish(); a writer destroyed before finish() succeeded removes its partial file. Throws AudioFileError naming the
// path when the file cannot be written, or for a wrong frame count. Not thread-safe; one writer per file.
class WavWriter {
 public:
  WavWriter(const std::string& path, WavEncoding encoding, int channels, int frame_rate, std::size_t frames,
            const std::vector<WavChunk>& chunks_before_data = {});
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // `count` interleaved frames of integers in the encoding's range
  // (pcm encodings only).
  void write(const int32_t* frames, std::size_t count);
  // `count` interleaved frames of floats (float32 only).
  void write(const float* frames, std::size_t count);
  // Rewrites the chunks before the data with `chunks`, of the same ids and
  // sizes as those the writer was made with (their contents settled only
  // once the samples are written: a report's figures, say). Throws
  // AudioFileError naming the path when they differ or cannot be written.
  void replace_chunks(const std::vector<WavChunk>& chunks);
  // Closes the file; throws when the frame count or the writing failed.
  void finish();

 private:
  void put(const void* bytes, std::size_t n);

  std::string path_;
  WavEncoding encoding_;
  std::size_t channels_;
  int frame_rate_;
  std::vector<std::pair<std::string, std::size_t>> layout_;  // the chunks' ids and sizes
  std::size_t frames_, written_ = 0;
  std::FILE* file_ = nullptr;
  bool ok_ = true;
  std::vector<unsigned char> buffer_;
};

// Writes `interleaved` (frames * channels samples, full scale = magnitude
// 1.0) as 24-bit PCM WAV: each sample rounded to the nearest of 2^23 steps
// per unit (NaN as 0) and limited to [-8388608, 8388607]; callers that must
// not clip scale beforehand (fit_to_full_scale). Throws
// std::invalid_argument for a bad channel count or rate.
void write_wav24(const std::string& path, std::span<const float> interleaved, int channels, int frame_rate);

// Scales `samples` down, if needed, so that its largest magnitude fits the
// 24-bit range without clipping. Returns the factor applied (1 when none
// was). Throws std::runtime_error for a sample that is not a number or
// infinite.
double fit_to_full_scale(std::span<float> samples);

}  // namespace quorlen
