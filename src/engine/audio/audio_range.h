// A stretch of a recording without decoding the rest: the reader seeks to a
// little before the stretch and decodes from there, and places the decoded
// frames by their timestamps on the frame count that decode_audio_file_blocks
// gives from the start of the stream (exact where the container's timestamps
// count samples: PCM containers, FLAC, MP4, Ogg, MP3).
//
// Thread safety: one reader per thread. Errors: AudioFileError (MediaRefused
// for a refused file) whose message names the file, as decode_audio_file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/audio/decode.h"

namespace quorlen {

// Gets each decoded stretch of a range (rate, width, channels and only its
// frames; the storage is reused for the next block) and the position of its
// first frame in the stream.
using RangeBlock = std::function<void(const DecodedAudio& block, int64_t first_frame)>;

class AudioRangeReader {
 public:
  // Opens the first audio stream of `path`, refused and failing as
  // decode_audio_file would (a file without audio fails here).
  explicit AudioRangeReader(const std::string& path);
  ~AudioRangeReader();
  AudioRangeReader(const AudioRangeReader&) = delete;
  AudioRangeReader& operator=(const AudioRangeReader&) = delete;

  int frame_rate() const;    // Hz
  int channels() const;      // >= 1
  int sample_width() const;  // bytes, as decode_audio_file gives them
  // The frame at `ms` milliseconds: ms * frame_rate / 1000, truncated.
  int64_t frame_at_ms(int64_t ms) const;

  // Hands the frames [first_frame, end_frame) to `on_block` in order, fewer
  // when the stream ends first. Returns end_frame, or where the stream
  // ended when that comes first (then at most first_frame when it ends
  // before the stretch). Each call seeks anew, so stretches may be read in
  // any order.
  int64_t read(int64_t first_frame, int64_t end_frame, const RangeBlock& on_block);

 private:
  struct Media;
  std::unique_ptr<Media> media_;
};

}  // namespace quorlen
