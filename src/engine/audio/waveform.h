// The waveform overview of a file and the extraction of its sound track.
//
// Thread safety: reentrant. Errors: AudioFileError (MediaRefused) from the
// audio-file layer, ProcessError from ffmpeg, std::invalid_argument for a
// bucket count below 1.
#pragma once

#include <cstdint>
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

// Writes the first sound track of an accepted media file to `output_path`
// (container from its name) as 24-bit PCM at 48 kHz, the channel layout
// kept, cut at the length limit; an output beyond the limits is refused.
// Returns output_path.
std::string extract_audio(const std::string& input_path, const std::string& output_path);

}  // namespace quorlen
