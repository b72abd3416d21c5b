// The waveform overview of a file and the extraction of its sound track.
//
// Thread safety: reentrant. Errors: AudioFileError (MediaRefused) from the
// audio-file layer, ProcessError from ffmpeg, std::invalid_argument for a
// bucket count below 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorlen {

// [min, max] of consecutive buckets of samples, on the SampleBuffer scale.
using PeakPairs = std::vector<std::pair<double, double>>;

// The [min, max] pairs of the one-channel mix of the file in time order
// (n / buckets samples a bucket, at least 1, as many whole buckets as fit),
// and the duration in whole ms. Decoded block by block, never held whole.
std::pair<PeakPairs, int64_t> waveform_peaks(const std::string& input_path, int buckets = 1000);

// The same pairs for each channel on its own (buckets of equal size, at most
// `buckets` of them per channel), and the duration in whole ms. With
// `short_term`, also the short-term loudness (3 s, LUFS, -inf where none)
// read every 100 ms of the audio and at its end.
std::pair<std::vector<PeakPairs>, int64_t> channel_peaks(const std::string& input_path, int buckets,
                                                         std::vector<double>* short_term = nullptr);

// The peaks of the stretch [start_ms, end_ms) of a file, decoded alone
// (audio_range.h): frames from start_ms * rate / 1000 up to end_ms * rate /
// 1000, cut at the end of the audio, in buckets laid out as channel_peaks
// lays out a whole file's (frames / buckets frames a bucket, at least 1, as
// many whole buckets as fit), of each channel or of the one-channel mix.
struct RangePeaks {
  std::vector<PeakPairs> lanes;                // one per channel, or the one-channel mix alone
  int frame_rate = 0;                          // Hz
  int64_t first_frame = 0;                     // the stretch's first frame in the audio
  int64_t end_frame = 0;                       // after its last (the audio's end when that comes first)
  std::size_t bucket_frames = 0, buckets = 0;  // the layout
  int64_t start_ms = 0, end_ms = 0;            // the stretch covered (end: truncated at the audio's end)
  // With the curve asked for: the short-term loudness (LUFS, -inf where
  // none) at every 100 ms mark of the audio within (first_frame,
  // end_frame], and at the audio's end when the stretch reaches it; the
  // first of them at short_term_first_frame. Each is the whole file's
  // value there (the meter is fed from 3 s before the stretch).
  std::vector<double> short_term;
  int64_t short_term_first_frame = 0;
};

// A stretch that starts at or after the end of the audio.
class RangeOutsideAudio : public std::out_of_range {
 public:
  explicit RangeOutsideAudio(int64_t audio_ms);
  int64_t audio_ms;  // the audio's length, whole ms
};

// Throws std::invalid_argument for buckets < 1, start_ms < 0 or end_ms <=
// start_ms, RangeOutsideAudio, and what AudioRangeReader throws.
RangePeaks range_peaks(const std::string& input_path, int64_t start_ms, int64_t end_ms, int buckets, bool each_channel,
                       bool curve = false);

// Writes the first sound track of an accepted media file to `output_path`
// (container from its name) as 24-bit PCM at 48 kHz, the channel layout
// kept, cut at the length limit; an output beyond the limits is refused.
// Returns output_path.
std::string extract_audio(const std::string& input_path, const std::string& output_path);

}  // namespace quorlen
